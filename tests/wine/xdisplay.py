"""A private X display (Xvfb) for the Wine GUI tests: screenshots, window
lookup, keys and clicks through xdotool. Every call has a timeout.

Screenshots go to build/screenshots/<name>.png and are kept as test artifacts."""

import os
import subprocess
import time
from pathlib import Path

import winehelp

SHOTS = winehelp.REPO / "build" / "screenshots"


class Display:
    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        self.proc = None
        self.name = None

    def start(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (self.width, self.height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    @property
    def env(self):
        return {"DISPLAY": self.name}

    def _run(self, argv, timeout=30, check=True):
        env = dict(os.environ, DISPLAY=self.name)
        r = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], r.returncode, r.stderr.decode()))
        return r.stdout.decode("utf-8", errors="replace")

    def screenshot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        path = SHOTS / (name + ".png")
        env = dict(os.environ, DISPLAY=self.name)
        xwd = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True,
                             timeout=30, check=True).stdout
        subprocess.run(["convert", "xwd:-", str(path)], input=xwd, timeout=60, check=True)
        return path

    def windows(self, name):
        """Visible top-level windows whose name matches the regular expression `name`."""
        out = self._run(["xdotool", "search", "--onlyvisible", "--name", name], check=False)
        return [w for w in out.split()]

    def geometry(self, wid):
        """(x, y, width, height) of a window on the screen."""
        fields = {}
        for line in self._run(["xdotool", "getwindowgeometry", "--shell", wid]).splitlines():
            k, _, v = line.partition("=")
            fields[k] = int(v)
        return fields["X"], fields["Y"], fields["WIDTH"], fields["HEIGHT"]

    def wait_window(self, name, timeout=60, proc=None):
        """The first visible window matching `name`; fails when `proc` ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            if proc is not None and proc.poll() is not None:
                raise AssertionError("process ended (%s) before window %r showed" %
                                     (proc.returncode, name))
            time.sleep(0.3)
        raise AssertionError("no window %r after %ss" % (name, timeout))

    def key(self, wid, *keys):
        self._run(["xdotool", "windowfocus", "--sync", wid], check=False)
        self._run(["xdotool", "key", "--window", wid, *keys])

    def key_focused(self, *keys):
        """Keys to whatever has the keyboard focus (an open menu, say)."""
        self._run(["xdotool", "key", *keys])

    def click(self, x, y, button=1):
        self._run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)])

    def move(self, x, y):
        self._run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def pixel(self, image, x, y):
        """(r, g, b) of one pixel of a saved screenshot."""
        out = subprocess.run(["convert", str(image), "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                              "rgb:-"], capture_output=True, timeout=30, check=True).stdout
        return tuple(out[:3])


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("process still running after %ss" % timeout) from None


def output(proc):
    return Path(proc.out_path).read_text(errors="replace").replace("\r", "")


def kill(proc):
    """Ends a process started with Wine.spawn and its whole group."""
    import winehelp as _w
    _w._kill_group(proc)
