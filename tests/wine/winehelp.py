"""Running the Windows build under Wine from pytest.

A template prefix is built once per machine (build/wine-template) and copied
for every test run, so a run starts from a known, clean Windows in ~4 s. Each
run keeps one persistent wineserver alive for its whole length: Wine kills
service processes a few seconds after the last ordinary process exits, and a
cold server start is slow.

Layout (all under the repository's build directory):
    $GUX_WINDOWS_BUILD            the mingw build: gux-agent.exe, tools/*.exe
    $GUX_WINDOWS_BUILD/../wine-template
                                  the cached template prefix (+ .lock, stamp)
    $GUX_WINE_RUN_DIR/prefix      this run's private prefix
"""

import base64
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path, PureWindowsPath

REPO = Path(__file__).resolve().parents[2]
WINDOWS_BUILD = Path(os.environ.get("GUX_WINDOWS_BUILD", REPO / "build" / "windows")).resolve()
TEMPLATE = WINDOWS_BUILD.parent / "wine-template"
RUN_DIR = Path(os.environ.get("GUX_WINE_RUN_DIR", WINDOWS_BUILD.parent / "wine-runs" / "manual"))
TOOLS_DIR = WINDOWS_BUILD / "tools"

# Bump when the template recipe below changes: older templates are rebuilt.
TEMPLATE_RECIPE = "gux-wine-template 1"
_STAMP = ".gux-template-complete"

WINE = shutil.which("wine") or "/usr/bin/wine"
WINESERVER = shutil.which("wineserver") or "/usr/bin/wineserver"

# Variables that would let Wine open windows, talk to a desktop session or pick
# up a caller's prefix; tests that need a display ask for one explicitly.
_DROPPED_ENV = ("DISPLAY", "WAYLAND_DISPLAY", "WINEPREFIX", "WINEPATH", "WINEDEBUG",
                "WINEDLLOVERRIDES", "WINEARCH", "WINESERVER", "WINELOADER")


class WineError(RuntimeError):
    pass


class WineTimeout(WineError):
    pass


def wine_env(prefix, extra=None):
    """The environment for a Wine call on `prefix`. Values of None in `extra` remove a variable."""
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED_ENV}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               WINEARCH="win64")
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = str(v)
    return env


class Result:
    """A finished process: `.code` is the Linux exit status (the low byte of the
    Windows exit code; 0 never stands for a non-zero Windows code, Wine maps a
    zero low byte to 1). `.out`/`.err` are text with CR removed; `.raw_out`/`.raw_err` bytes."""

    def __init__(self, argv, code, raw_out, raw_err, seconds):
        self.argv = list(argv)
        self.code = code
        self.raw_out = raw_out
        self.raw_err = raw_err
        self.out = raw_out.decode("utf-8", errors="replace").replace("\r", "")
        self.err = raw_err.decode("utf-8", errors="replace").replace("\r", "")
        self.seconds = seconds

    @property
    def ok(self):
        return self.code == 0

    def __repr__(self):
        return "Result(argv=%r, code=%r, out=%r, err=%r)" % (self.argv, self.code, self.out[-2000:],
                                                            self.err[-2000:])


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def run_process(argv, env, timeout, cwd=None):
    """Runs argv with output to temporary files (not pipes: a wineserver or a
    service started by the call would hold a pipe open long after the process
    ends) in its own process group, killed as a whole when `timeout` runs out."""
    argv = [str(a) for a in argv]
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                cwd=cwd, start_new_session=True)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            out.seek(0)
            err.seek(0)
            raise WineTimeout("timed out after %ss: %s\nstdout: %s\nstderr: %s" % (
                timeout, " ".join(argv), out.read()[-2000:], err.read()[-2000:])) from None
        except BaseException:
            _kill_group(proc)
            raise
        out.seek(0)
        err.seek(0)
        return Result(argv, code, out.read(), err.read(), time.monotonic() - start)


# --------------------------------------------------------------------------
# The template prefix
# --------------------------------------------------------------------------

def _template_ready(template):
    try:
        return (template / _STAMP).read_text() == TEMPLATE_RECIPE + "\n"
    except OSError:
        return False


def ensure_template(template=TEMPLATE):
    """Builds the template prefix unless a complete one exists. Safe to call from
    several processes at once: one builds, the others wait on the lock."""
    template = Path(template)
    if _template_ready(template):
        return template
    template.parent.mkdir(parents=True, exist_ok=True)
    with open(str(template) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _template_ready(template):
            return template
        _build_template(template)
    return template


def _build_template(template):
    if template.exists():
        # A half-built prefix from an interrupted run; its server may still be up.
        run_process([WINESERVER, "-k"], wine_env(template), 30)
        shutil.rmtree(template)
    template.mkdir(parents=True)
    env = wine_env(template)
    steps = [
        [WINE, "wineboot", "-i"],
        [WINE, "winecfg", "-v", "win10"],
        # Services see ProgramData=C:\users\Public under Wine unless the user
        # environment says otherwise; the agent's service keeps its data there.
        [WINE, "reg", "add", r"HKCU\Environment", "/v", "ProgramData", "/t", "REG_SZ", "/d",
         r"C:\ProgramData", "/f"],
        [WINE, "reg", "add", r"HKCU\Environment", "/v", "ALLUSERSPROFILE", "/t", "REG_SZ", "/d",
         r"C:\ProgramData", "/f"],
    ]
    try:
        for argv in steps:
            r = run_process(argv, env, 300)
            if r.code != 0:
                raise WineError("template step failed (%d): %s\n%s%s" % (r.code, " ".join(argv), r.out,
                                                                      r.err))
        # The registry reaches the files only when the server exits.
        r = run_process([WINESERVER, "-w"], env, 120)
        (template / "drive_c" / "ProgramData").mkdir(exist_ok=True)
    except BaseException:
        run_process([WINESERVER, "-k"], env, 30)
        raise
    (template / _STAMP).write_text(TEMPLATE_RECIPE + "\n")


# --------------------------------------------------------------------------
# A run's prefix and its wineserver
# --------------------------------------------------------------------------

class Wine:
    """One Wine prefix with a persistent wineserver.

    Every call runs with a hard timeout. build/windows/tools is on the Windows
    PATH (through WINEPATH) unless `tools_on_path` is set to False, so the
    agent's program runner finds the test tools by name.
    """

    def __init__(self, prefix, tools_on_path=True):
        self.prefix = Path(prefix)
        self.drive_c = self.prefix / "drive_c"
        self.tools_on_path = tools_on_path
        # Set while a test module has a display: Wine's desktop takes the display
        # of whichever program starts it, and one started without a display
        # makes every later window of the session fail, so then every call gets it.
        self.display_env = {}
        self._spawned = []

    # -- environment and paths --------------------------------------------

    def env(self, extra=None):
        base = dict(self.display_env)
        if self.tools_on_path:
            base["WINEPATH"] = self.win_path(TOOLS_DIR)
        base.update(extra or {})
        return wine_env(self.prefix, base)

    def win_path(self, linux_path):
        """C:\\... for a path inside the prefix's drive_c, Z:\\... for any other Linux path."""
        p = Path(os.path.abspath(linux_path))
        try:
            rel = p.relative_to(self.drive_c)
            return str(PureWindowsPath("C:\\", *rel.parts))
        except ValueError:
            return str(PureWindowsPath("Z:\\", *p.parts[1:]))

    def unix_path(self, win_path):
        """The Linux path of C:\\... (inside the prefix) or Z:\\... (the Linux root)."""
        w = PureWindowsPath(win_path)
        drive = w.drive.upper()
        parts = w.parts[1:]
        if drive == "C:":
            return self.drive_c.joinpath(*parts)
        if drive == "Z:":
            return Path("/").joinpath(*parts)
        raise ValueError("no Linux path for %r" % win_path)

    @property
    def program_data(self):
        return self.drive_c / "ProgramData"

    @staticmethod
    def exe(name):
        """build/windows/gux-agent.exe, or build/windows/tools/<name>.exe for a test tool."""
        name = name[:-4] if name.endswith(".exe") else name
        path = WINDOWS_BUILD / "gux-agent.exe" if name == "gux-agent" else TOOLS_DIR / (name + ".exe")
        if not path.is_file():
            raise FileNotFoundError("%s is missing: build it with `cmake --build --preset windows`" %
                                    path)
        return path

    # -- running ----------------------------------------------------------

    def run(self, argv, timeout=60, env=None, cwd=None, check=False):
        """Runs `wine argv...`. argv[0] is a Linux path to an exe (see exe()) or a
        Windows program name ("reg", "cmd"). `env` adds variables (None removes one,
        e.g. {"DISPLAY": ":99"} gives a display). check=True raises on a non-zero status."""
        r = run_process([WINE, *argv], self.env(env), timeout, cwd=cwd)
        if check and r.code != 0:
            raise WineError("exit status %d: %r" % (r.code, r))
        return r

    def spawn(self, argv, env=None, cwd=None):
        """Starts `wine argv...` without waiting; stopped at the end of the session
        at the latest. Returns the Popen; its output goes to files named by
        `.out_path`/`.err_path`."""
        fd_out, out_path = tempfile.mkstemp(prefix="wine-out-", dir=self.prefix.parent)
        fd_err, err_path = tempfile.mkstemp(prefix="wine-err-", dir=self.prefix.parent)
        try:
            proc = subprocess.Popen([WINE, *[str(a) for a in argv]], stdin=subprocess.DEVNULL,
                                    stdout=fd_out, stderr=fd_err, env=self.env(env), cwd=cwd,
                                    start_new_session=True)
        finally:
            os.close(fd_out)
            os.close(fd_err)
        proc.out_path, proc.err_path = out_path, err_path
        self._spawned.append(proc)
        return proc

    def stop_spawned(self):
        for proc in self._spawned:
            if proc.poll() is None:
                _kill_group(proc)
        self._spawned = []

    def wineserver(self, *args, timeout=60):
        return run_process([WINESERVER, *args], self.env(), timeout)

    # -- thin wrappers ----------------------------------------------------

    def reg_add(self, key, name=None, data=None, type="REG_SZ", timeout=60):
        argv = ["reg", "add", key]
        if name is not None:
            argv += ["/v", name]
        if data is not None:
            argv += ["/t", type, "/d", str(data)]
        return self.run(argv + ["/f"], timeout=timeout)

    def reg_query(self, key, name=None, recurse=False, timeout=60):
        argv = ["reg", "query", key]
        if name is not None:
            argv += ["/v", name]
        if recurse:
            argv.append("/s")
        return self.run(argv, timeout=timeout)

    def reg_value(self, key, name):
        """A value's data as the text `reg query` prints, or None when it is missing."""
        r = self.reg_query(key, name)
        if r.code != 0:
            return None
        for line in r.out.splitlines():
            fields = line.strip().split(None, 2)
            if len(fields) >= 2 and fields[0] == name and fields[1].startswith("REG_"):
                return fields[2] if len(fields) == 3 else ""
        return None

    def reg_delete(self, key, name=None, timeout=60):
        argv = ["reg", "delete", key]
        if name is not None:
            argv += ["/v", name]
        return self.run(argv + ["/f"], timeout=timeout)

    def sc(self, *args, timeout=60):
        """`sc ARGS`. Wine's sc knows create, description, failure, delete, start, stop,
        query and sdset only, and exits 1 on any error."""
        return self.run(["sc", *args], timeout=timeout)

    def service_state(self, name="GuxAgent"):
        """RUNNING, STOPPED, ... as `sc query` says, or None when there is no such service."""
        r = self.sc("query", name, timeout=30)
        if r.code != 0:
            return None
        m = re.search(r"STATE\s+:\s+\d+\s+(\w+)", r.out)
        return m.group(1) if m else None


def start_session(run_dir=RUN_DIR, template=TEMPLATE):
    """A fresh copy of the template in run_dir/prefix with a persistent wineserver."""
    ensure_template(template)
    run_dir = Path(run_dir)
    prefix = run_dir / "prefix"
    run_dir.mkdir(parents=True, exist_ok=True)
    if prefix.exists():
        # Left behind by a killed run; its server may still be running.
        run_process([WINESERVER, "-k"], wine_env(prefix), 30)
        shutil.rmtree(prefix)
    r = run_process(["cp", "-a", str(template), str(prefix)], os.environ.copy(), 300)
    if r.code != 0:
        raise WineError("copying the template failed: %s" % r.err)
    (prefix / _STAMP).unlink(missing_ok=True)
    wine = Wine(prefix)
    wine.wineserver("-k")
    wine.wineserver("-w")
    r = wine.wineserver("-p")
    if r.code != 0:
        raise WineError("wineserver -p failed: %r" % r)
    return wine


def end_session(wine, keep=None):
    wine.stop_spawned()
    wine.wineserver("-k")
    wine.wineserver("-w", timeout=60)
    if keep is None:
        keep = os.environ.get("GUX_KEEP_PREFIX") == "1"
    if not keep:
        shutil.rmtree(wine.prefix, ignore_errors=True)


# ---- small helpers the test files share ----

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def log_messages(text):
    """The messages of an agent log, after checking every line has the time stamp."""
    messages = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        assert m, "not a log line: %r in %r" % (line, text)
        messages.append(m.group(1))
    return messages


def prefix_processes(wine):
    """(Linux pid, argv as Wine split the command line) of this prefix's live
    processes; exited ones that are not yet reaped are left out."""
    marker = b"WINEPREFIX=" + str(wine.prefix).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                # Wine leaves room after the words (NUL padding).
                argv = f.read().decode("utf-8", "replace").rstrip("\0").split("\0")
            with open("/proc/%s/stat" % pid, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
        except (OSError, IndexError):
            continue
        found.append((int(pid), argv))
    return found


def process_status(pid):
    """The fields of /proc/PID/status, by name, as text."""
    with open("/proc/%d/status" % pid) as f:
        return dict((k, v.strip()) for k, _, v in (line.partition(":") for line in f))


def read_or_none(path):
    try:
        return path.read_text()
    except OSError:
        return None


def wait_until(predicate, timeout, what):
    """The first true value of predicate(), polled until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))


def fetch(wine, url, method="GET", headers=(), body=None, timeout=None):
    """One request through the http_fetch test tool (WinHTTP as the agent uses it);
    its JSON answer with the body decoded and the call's wall time."""
    argv = [wine.exe("http_fetch"), "-X", method]
    for h in headers:
        argv += ["-H", h]
    if body is not None:
        argv += ["-d", body]
    if timeout is not None:
        argv += ["-t", str(timeout)]
    r = wine.run(argv + [url], timeout=90)
    assert r.code in (0, 1), r
    out = json.loads(r.out)
    out["body"] = base64.b64decode(out["body_b64"])
    out["seconds"] = r.seconds
    return out
