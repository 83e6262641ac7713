#!/usr/bin/env python3
"""Peak memory of the agent while an "install" job downloads a large installer.

Runs the console agent once (-once) against the portal double with one install
job whose installer is SIZE MiB of bytes (the digest deliberately wrong, so the
whole body is downloaded and hashed but nothing runs), and once with a 1 KiB
installer for comparison, and prints the peak resident set size of each run:
the agent's VmHWM, sampled as scripts/bench samples it for its download figures.

    tests/bench/download_memory.py [--size MIB] [--wine]

Native: build/native/gux-agent (a sanitizer build: its base is larger, but a
download held in memory would still show as SIZE MiB on top). --wine: the
Windows build under Wine in a private prefix (build/wine-runs/bench).
"""

import argparse
import os
import tempfile
from pathlib import Path

from benchlib import MiB, REPO, Portal, find_wine_process, peak_memory


def run_once(portal, size, runner):
    portal.reset()
    data = (bytes(range(256)) * 4096)  # 1 MiB
    body = data * size if size else b"x" * 1024
    portal.add_file("/files/big.exe", body)
    portal.add_job("big", "install", {"installer_url": portal.http_url + "/files/big.exe",
                                      "installer_sha256": "0" * 64})
    code, peak, secs = runner()
    [result] = portal.requests_for("result")
    assert result.json()["result"]["error"] == "hash mismatch", result.json()
    return peak["VmHWM"], secs, len(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=200, help="installer size in MiB")
    ap.add_argument("--wine", action="store_true", help="also measure the Windows build under Wine")
    args = ap.parse_args()

    with Portal(http=True, https=False) as portal, tempfile.TemporaryDirectory() as work:
        native = REPO / "build" / "native" / "gux-agent"
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        argv = [str(native), "-portal", portal.http_url, "-token", "gux_enr_bench", "-once",
                "-state", "state.json"]
        runners = [("native", lambda: peak_memory(argv, lambda proc: proc.pid, env=env, cwd=work))]
        if args.wine:
            import winehelp
            os.environ.setdefault("GUX_WINE_RUN_DIR", str(REPO / "build" / "wine-runs" / "bench"))
            wine = winehelp.start_session(run_dir=Path(os.environ["GUX_WINE_RUN_DIR"]))
            wargv = [winehelp.WINE, str(wine.exe("gux-agent"))] + argv[1:]
            in_wine = lambda proc: find_wine_process("gux-agent.exe", wine, timeout=20)  # noqa: E731
            runners.append(("wine", lambda: peak_memory(wargv, in_wine, env=wine.env(), cwd=work)))
        try:
            for name, runner in runners:
                for size in (0, args.size):
                    os.unlink(Path(work) / "state.json") if (Path(work) / "state.json").exists() \
                        else None
                    rss, secs, n = run_once(portal, size, runner)
                    print("%-6s installer %11d bytes: peak RSS %8.1f MiB, %.1f s" %
                          (name, n, rss / MiB, secs))
        finally:
            if args.wine:
                winehelp.end_session(wine)


if __name__ == "__main__":
    main()
