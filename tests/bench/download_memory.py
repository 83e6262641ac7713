#!/usr/bin/env python3
"""Peak memory of the agent while an "install" job downloads a large installer.

Runs the console agent once (-once) against the portal double with one install
job whose installer is SIZE MiB of bytes (the digest deliberately wrong, so the
whole body is downloaded and hashed but nothing runs), and once with a 1 KiB
installer for comparison, and prints the peak resident set size of each run.

    tests/bench/download_memory.py [--size MIB] [--wine]

Needs GNU time (/usr/bin/time). Native: build/native/gux-agent (a sanitizer build: its base is larger, but a
download held in memory would still show as SIZE MiB on top). --wine: the
Windows build under Wine in a private prefix (build/wine-runs/bench).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "portal"))
sys.path.insert(0, str(REPO / "tests" / "wine"))
from portal import Portal  # noqa: E402


def peak_rss_kib(argv, env, cwd):
    """Runs argv and returns (exit code, its peak RSS in KiB, seconds). GNU time
    measures it: a child forked from this process would start out with the
    portal's copy of the installer counted in its peak."""
    start = time.monotonic()
    with tempfile.NamedTemporaryFile("r") as report:
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], env=env,
                           cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        rss = int(report.read().strip().splitlines()[-1])
    return r.returncode, rss, time.monotonic() - start


def run_once(portal, size, runner):
    portal.reset()
    data = (bytes(range(256)) * 4096)  # 1 MiB
    body = data * size if size else b"x" * 1024
    portal.add_file("/files/big.exe", body)
    portal.add_job("big", "install", {"installer_url": portal.http_url + "/files/big.exe",
                                      "installer_sha256": "0" * 64})
    code, rss, secs = runner()
    [result] = portal.requests_for("result")
    assert result.json()["result"]["error"] == "hash mismatch", result.json()
    return rss, secs, len(body)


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
        runners = [("native", lambda: peak_rss_kib(argv, env, work))]
        if args.wine:
            import winehelp
            os.environ.setdefault("GUX_WINE_RUN_DIR", str(REPO / "build" / "wine-runs" / "bench"))
            wine = winehelp.start_session(run_dir=Path(os.environ["GUX_WINE_RUN_DIR"]))
            wargv = [winehelp.WINE, str(wine.exe("gux-agent"))] + argv[1:]
            runners.append(("wine", lambda: peak_rss_kib(wargv, wine.env(), work)))
        try:
            for name, runner in runners:
                for size in (0, args.size):
                    os.unlink(Path(work) / "state.json") if (Path(work) / "state.json").exists() \
                        else None
                    rss, secs, n = run_once(portal, size, runner)
                    print("%-6s installer %11d bytes: peak RSS %8.1f MiB, %.1f s" %
                          (name, n, rss / 1024, secs))
        finally:
            if args.wine:
                winehelp.end_session(wine)


if __name__ == "__main__":
    main()
