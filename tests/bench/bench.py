"""The agent's figures, each beside its reference, as one table.

Run through scripts/bench, which installs the tools and builds what this needs:
build/windows (the shipped exe), build/bench/native (a native release build
without sanitizers). Prints the table and writes build/bench/bench.md.

    scripts/bench [--skip SECTION ...]     sections: size wine download
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from benchlib import (MiB, NATIVE, OUT, REPO, WINDOWS_EXE, Portal, find_wine_process,
                      peak_memory, run_timed, scratch_dir, status_of, stop, write_table)

rows = []  # (figure, measured, reference, how)


def row(figure, measured, reference="", how=""):
    rows.append((figure, measured, reference, how))
    print("  %-58s %-22s %s" % (figure, measured, reference), flush=True)


def kib(n):
    return "%d KiB" % round(n / 1024)


def mib(n):
    return "%.2f MiB" % (n / MiB)


# -- sections -----------------------------------------------------------------

def exe_sizes(skip_variants):
    base = WINDOWS_EXE.stat().st_size
    row("gux-agent.exe as shipped: -Os, gc-sections, static, stripped", mib(base),
        "<= 1.50 MiB", "build/windows")
    if skip_variants:
        return
    # Each variant against the shipped build; all keep gc-sections and the
    # page-aligned file layout, which come with every Windows build.
    toolchain = REPO / "cmake" / "mingw-w64-x86_64.cmake"
    variants = [
        ("-O3 (CMake's Release default)", []),
        ("-O3 + LTO (-flto)", ["-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON"]),
        ("-Os + LTO", ["-DCMAKE_CXX_FLAGS_RELEASE=-Os -DNDEBUG",
                       "-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON"]),
    ]
    for i, (name, flags) in enumerate(variants):
        build = OUT / ("size-%d" % i)
        shutil.rmtree(build, ignore_errors=True)  # no flags cached from another variant
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Unix Makefiles",
                        "--toolchain", str(toolchain), "-DCMAKE_BUILD_TYPE=Release",
                        "-DGUX_TESTS=OFF", *flags], check=True, capture_output=True)
        r = subprocess.run(["nice", "-n", "10", "cmake", "--build", str(build), "--target",
                            "gux-agent", "-j2"], capture_output=True, text=True)
        if r.returncode != 0:
            ice = re.search(r"internal compiler error: [^\n]*", r.stderr)
            row("gux-agent.exe, " + name, "build failed", "<= 1.50 MiB",
                "the compiler crashed: " + ice.group(0) if ice else r.stderr[-300:])
            continue
        size = (build / "gux-agent.exe").stat().st_size
        row("gux-agent.exe, " + name, "%s (%+.1f%%)" % (mib(size), 100.0 * (size - base) / base),
            "<= 1.50 MiB", str(build.relative_to(REPO)))


def idle_figures(label, start_agent, portal, find_pid, targets):
    """Memory after 10 check-ins at a 1 s interval, check-in period, then the
    voluntary context switches over a 30 s wait between check-ins."""
    portal.reset()
    portal.set_interval(1)
    proc = start_agent(portal.http_url)
    try:
        reqs = portal.wait_for("checkin", count=10, timeout=120)
        pid = find_pid(proc)
        st = status_of(pid)
        times = [r["time"] for r in reqs]
        gaps = [b - a for a, b in zip(times, times[1:])]
        rss_anon_target, thread_target = targets
        row("%s: VmRSS after 10 check-ins" % label, kib(st["VmRSS"]))
        row("%s: RssAnon (private) after 10 check-ins" % label, kib(st["RssAnon"]),
            "<= %s" % kib(rss_anon_target))
        row("%s: VmHWM after 10 check-ins" % label, kib(st["VmHWM"]))
        row("%s: threads as the 10th check-in arrives" % label, str(st["Threads"]), "<= %d" % thread_target)
        row("%s: check-in period at a 1 s interval" % label,
            "%.1f ms (median %.1f)" % (1000 * statistics.mean(gaps), 1000 * statistics.median(gaps)),
            "1000 ms + cost of one cycle", "portal receive times")
        # A long interval, then a quiet 30 s.
        portal.set_interval(3600)
        portal.wait_for("checkin", count=len(reqs) + 1, timeout=30)
        time.sleep(2)
        before = status_of(pid)["voluntary"]
        time.sleep(30)
        after = status_of(pid)
        row("%s: voluntary context switches in a 30 s wait" % label,
            str(after["voluntary"] - before), "0", "all threads, /proc/PID/task/*/status")
        row("%s: RssAnon after the wait" % label, kib(after["RssAnon"]))
        row("%s: threads during the wait" % label, str(after["Threads"]), "<= %d" % thread_target)
    finally:
        stop(proc)


def native_idle(portal, tmp):
    def start(url):
        state = tmp / "idle-state.json"
        state.unlink(missing_ok=True)
        return subprocess.Popen([str(NATIVE), "-portal", url, "-token", "gux_enr_bench", "-state",
                                 str(state)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    idle_figures("native", start, portal, lambda proc: proc.pid, (1 * MiB, 2))


def wine_idle(portal, wine):
    def start(url):
        return wine.spawn([WINDOWS_EXE, "-portal", url, "-token", "gux_enr_bench", "-state",
                           "C:\\bench-state.json"])
    idle_figures("Wine", start, portal,
                 lambda proc: find_wine_process("gux-agent.exe", wine), (4 * MiB, 2))


def strace_writes(argv, data_dir):
    """Files replaced (rename onto a name) and opened for writing under data_dir."""
    log = data_dir / "strace.log"
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,rename,renameat,renameat2",
                    "-o", str(log), *argv], stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=120, check=False)
    replaced, opened = [], 0
    for line in log.read_text().splitlines():
        if str(data_dir) not in line or line.rstrip().endswith("-1"):
            continue
        if re.search(r"\brename(at2?)?\(", line):
            names = re.findall(r'"([^"]*)"', line)
            replaced.append(Path(names[-1]).name)
        elif "openat(" in line and ("O_WRONLY" in line or "O_RDWR" in line):
            opened += 1
    log.unlink()
    return replaced, opened


def disk_writes(portal, tmp):
    data = tmp / "disk"
    data.mkdir()
    portal.reset()
    argv = [str(NATIVE), "-portal", portal.http_url, "-token", "gux_enr_bench", "-state",
            str(data / "state.json"), "-once"]
    for _ in range(2):  # enroll, then one settled cycle
        subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    replaced, opened = strace_writes(argv, data)
    row("disk: files replaced per unchanged check-in", "%d %s" % (len(replaced), replaced or ""),
        "0", "strace of one -once cycle, enrolled")
    row("disk: files opened for writing per unchanged check-in", str(opened), "0")
    portal.set_device_config(trayVisible=True)
    replaced, opened = strace_writes(argv, data)
    row("disk: files replaced when the tray setting changes", "%d %s" % (len(replaced), replaced),
        "1 (tray.json)")
    portal.set_device_config(uninstallProtection=True)
    replaced, opened = strace_writes(argv, data)
    row("disk: files replaced when protection changes", "%d %s" % (len(replaced), replaced),
        "1 (removal.json)")


def callgrind_ir(argv, wrap=()):
    with tempfile.NamedTemporaryFile(prefix="callgrind-", dir=OUT, delete=False) as f:
        out = f.name
    try:
        subprocess.run([*wrap, "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        *argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                       check=False)
        text = Path(out).read_text()
        m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        return int(m.group(1)) if m else None
    finally:
        Path(out).unlink(missing_ok=True)


def trusting(ca_pem, tmp):
    """A command prefix that runs its command with the portal's CA trusted
    (a private mount namespace with a CA bundle that includes it)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    bundle = tmp / "ca-bundle.crt"
    system = Path("/etc/ssl/certs/ca-certificates.crt")
    bundle.write_bytes((system.read_bytes() if system.exists() else b"") +
                       Path(ca_pem).read_bytes())
    return ["unshare", "-m", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', str(bundle)]


def instructions(portal, tmp):
    base = callgrind_ir([str(NATIVE), "version"])
    row("callgrind: `version` (start-up and exit)", "%.2f M instr" % (base / 1e6))
    for scheme, url, wrap in (("HTTP", portal.http_url, ()),
                              ("HTTPS", portal.https_url, trusting(portal.ca_pem_path, tmp))):
        if wrap is None:
            row("callgrind: one check-in over " + scheme, "skipped (needs root for the CA)")
            continue
        state = tmp / ("cg-%s.json" % scheme)
        argv = [str(NATIVE), "-portal", url, "-token", "gux_enr_bench", "-state", str(state),
                "-once"]
        subprocess.run([*wrap, *argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        total = callgrind_ir(argv, wrap)
        if total is None:
            row("callgrind: one check-in over " + scheme, "failed")
            continue
        row("callgrind: one check-in over %s (-once minus `version`)" % scheme,
            "%.2f M instr" % ((total - base) / 1e6), "", "whole -once run: %.2f M" % (total / 1e6))


class _Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def download(portal, tmp, wine):
    """The installer job's download of 1 GiB against curl + sha256sum."""
    files = OUT / "download"
    files.mkdir(parents=True, exist_ok=True)
    blob = files / "big.bin"
    if not blob.exists() or blob.stat().st_size != 1024 * MiB:
        with open(blob, "wb") as f:
            chunk = os.urandom(MiB)
            for i in range(1024):
                f.write(hashlib.sha256(chunk + i.to_bytes(4, "little")).digest() * (MiB // 32))
    digest = hashlib.sha256()
    with open(blob, "rb") as f:
        for block in iter(lambda: f.read(8 * MiB), b""):
            digest.update(block)
    sha = digest.hexdigest()

    handler = lambda *a, **k: _Quiet(*a, directory=str(files), **k)  # noqa: E731
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/big.bin" % server.server_address[1]
    try:
        out = tmp / "curl.bin"
        secs, r = run_timed(["sh", "-c", 'curl -sS -o "$1" "$2" && sha256sum "$1"', "sh",
                             str(out), url])
        ok = r.returncode == 0 and sha in r.stdout.decode()
        row("download 1 GiB: curl -o f URL && sha256sum f", "%.2f s" % secs if ok else "failed")
        out.unlink(missing_ok=True)

        def agent_run(label, argv, env, find_pid):
            """One -once cycle with the job; peak private memory sampled while it runs."""
            portal.reset(keep_devices=True)
            portal.add_job("dl", "install", payload={"installer_url": url,
                                                     "installer_sha256": sha,
                                                     "silent_args": ""})
            _, peak, secs = peak_memory(argv, find_pid, env=env)
            res = portal.requests_for("result")
            text = res[0].text() if res else "no result"
            row("download 1 GiB: the agent's installer job, %s" % label,
                "%.2f s" % secs if sha in text else "no digest in result: %s" % text[:120],
                "faster than curl + sha256sum", "a -once cycle with the job")
            row("download 1 GiB: agent peak private memory, %s" % label, kib(peak["RssAnon"]),
                "<= 8192 KiB", "RssAnon sampled every 50 ms")
            row("download 1 GiB: agent peak resident memory, %s" % label, kib(peak["VmHWM"]),
                "", "VmHWM: shared libraries included")

        state = tmp / "dl-state.json"
        state.unlink(missing_ok=True)
        base = [str(NATIVE), "-portal", portal.http_url, "-token", "gux_enr_bench", "-state",
                str(state), "-once"]
        subprocess.run(base, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        agent_run("native", base, None, lambda proc: proc.pid)

        if wine is not None:
            wbase = [str(WINDOWS_EXE), "-portal", portal.http_url, "-token", "gux_enr_bench",
                     "-state", "C:\\dl-state.json", "-once"]
            wine.run(wbase, timeout=60)
            agent_run("Wine", ["wine", *wbase], wine.env(),
                      lambda proc: find_wine_process("gux-agent.exe", wine, timeout=20))
    finally:
        server.shutdown()


def collect_times(wine):
    secs = []
    for _ in range(5):
        s, r = run_timed([str(NATIVE), "-collect"])
        secs.append(s)
    row("-collect wall time, native", "%.1f ms (median of 5)" % (1000 * statistics.median(secs)))
    s, r = run_timed([str(NATIVE), "version"])
    secs = [run_timed([str(NATIVE), "version"])[0] for _ in range(5)]
    row("`version` wall time, native", "%.1f ms (median of 5)" % (1000 * statistics.median(secs)),
        "", "mostly the dynamic loader")
    if wine is None:
        return
    secs = [wine.run([WINDOWS_EXE, "-collect"], timeout=120).seconds for _ in range(3)]
    row("-collect wall time, Wine", "%.0f ms (median of 3)" % (1000 * statistics.median(secs)),
        "", "warm wineserver")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip", nargs="*", default=[], choices=["size", "wine", "download"])
    args = ap.parse_args()
    tmp = scratch_dir("gux-bench-")
    portal = Portal(http=True, https=True)
    portal.start()
    wine = None
    try:
        exe_sizes("size" in args.skip)
        native_idle(portal, tmp)
        disk_writes(portal, tmp)
        instructions(portal, tmp)
        if "wine" not in args.skip:
            import winehelp
            wine = winehelp.start_session(run_dir=OUT / "wine")
            wine_idle(portal, wine)
        if "download" not in args.skip:
            download(portal, tmp, wine)
        collect_times(wine)
    finally:
        portal.stop()
        if wine is not None:
            import winehelp
            winehelp.end_session(wine)
        shutil.rmtree(tmp, ignore_errors=True)
        write_table("bench.md", ["Figure", "Measured", "Reference", "How"],
                    [(figure, measured, reference, how.replace("|", "/"))
                     for figure, measured, reference, how in rows])


if __name__ == "__main__":
    main()
