"""What the measurement scripts in tests/bench share: where things are, the
portal double and the Wine helpers (tests/portal, tests/wine) on sys.path,
readers of /proc, process control, the peak memory of an agent run, and the
Markdown table they write to build/bench.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
OUT = REPO / "build" / "bench"
NATIVE = OUT / "native" / "gux-agent"  # release, no sanitizers: built by scripts/bench and scripts/faults
WINDOWS_EXE = REPO / "build" / "windows" / "gux-agent.exe"
sys.path.insert(0, str(REPO / "tests" / "portal"))
sys.path.insert(0, str(REPO / "tests" / "wine"))
from portal import Portal  # noqa: E402,F401

MiB = 1024 * 1024


# -- processes ----------------------------------------------------------------

def status_of(pid):
    """VmRSS, RssAnon, VmHWM (bytes), Threads, and voluntary switches of all threads."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
            elif key == "Threads":
                out[key] = int(value)
    out["voluntary"] = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out["voluntary"] += int(line.split()[1])
        except FileNotFoundError:
            pass
    return out


def find_wine_process(exe_name, wine, timeout=30):
    """The Linux pid of the Wine process running exe_name in this session's prefix."""
    from winehelp import prefix_processes
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid, argv in prefix_processes(wine):
            if argv and argv[0].lower().endswith(exe_name.lower()):
                return pid
        time.sleep(0.2)
    raise RuntimeError("no Wine process for %s" % exe_name)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)


def run_timed(argv, env=None, timeout=600):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return time.perf_counter() - start, r


def peak_memory(argv, find_pid, env=None, cwd=None, timeout=600):
    """Runs argv to its end and returns (exit status, peak {"RssAnon", "VmHWM"} in
    bytes, seconds). find_pid(proc) names the process to watch (under Wine not
    the launcher); its status is sampled every 50 ms. Both figures belong to the
    image that process runs, so a copy of this process's memory left by the
    fork (a portal double's installer, say) is not counted."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    peak = {"RssAnon": 0, "VmHWM": 0}
    try:
        pid = find_pid(proc)
        while proc.poll() is None:
            try:
                st = status_of(pid)
            except (FileNotFoundError, ProcessLookupError):
                break
            for key in peak:  # an exiting process has no memory lines
                peak[key] = max(peak[key], st.get(key, 0))
            time.sleep(0.05)
        proc.wait(timeout=timeout)
    finally:
        stop(proc)
    return proc.returncode, peak, time.perf_counter() - start


# -- scratch and output -------------------------------------------------------

def scratch_dir(prefix):
    """A fresh folder under build/bench; the caller removes it."""
    OUT.mkdir(parents=True, exist_ok=True)
    return Path(tempfile.mkdtemp(prefix=prefix, dir=OUT))


def write_table(name, columns, rows):
    """Prints the rows as one Markdown table and writes it to build/bench/<name>.
    Cells go in as they are: each caller escapes what may hold a '|'."""
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    for cells in rows:
        lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / name).write_text(text)
    print()
    print(text)
