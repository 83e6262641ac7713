"""The web card under Wine, with a stand-in for the WebView2 runtime
(tests/tools/webview2_standin.c) registered where an installed runtime is
found. The stand-in records what the host calls and posts the page's messages
the test hands it. Shown: the card appears with the window options, page and
host function it should have and `guxClose` ends the notice; every failure of
the runtime (missing, failing entry, failing environment or controller, a page
that does not load, a crash) ends in the native window; the runtime's private
profile folder is gone afterwards. Screenshots in build/screenshots/ (card-*.png)."""

import shutil
import time
from pathlib import Path

import pytest

import winehelp
from xdisplay import wait_exit

TITLE = "Gux Agent"
MESSAGE = "Please install it using the installer provided by Gux."
GREEN = (0x7F, 0x9F, 0x6B)
VERSION = "120.0.2210.91"
CHANNEL = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
# Per machine: the 32-bit registry view, as the runtime's installer writes it.
MACHINE = r"HKLM\Software\WOW6432Node\Microsoft\EdgeUpdate"
CLOSE_SCRIPT = 'window.guxClose = function () { window.chrome.webview.postMessage("guxClose"); };'


def close_enough(a, b, tol=6):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


@pytest.fixture(scope="module")
def runtime(wine):
    """The stand-in installed as runtime VERSION; registered by `register()`."""
    folder = wine.drive_c / "Program Files (x86)" / "Microsoft" / "EdgeWebView" / "Application" / VERSION
    dll = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"
    dll.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(winehelp.TOOLS_DIR / "webview2_standin.dll", dll)
    runtime = Runtime(wine, folder)
    try:
        yield runtime
    finally:
        # Later test files in this prefix expect no runtime.
        runtime.unregister()
        shutil.rmtree(folder.parents[2], ignore_errors=True)


class Runtime:
    def __init__(self, wine, folder):
        self.wine, self.folder = wine, folder
        self.registered = None  # not known yet

    def register(self):
        if self.registered is not True:
            assert self.wine.reg_add(MACHINE + "\\Clients\\" + CHANNEL, "pv", VERSION).ok
            assert self.wine.reg_add(MACHINE + "\\ClientState\\" + CHANNEL, "EBWebView",
                                     self.wine.win_path(self.folder)).ok
            self.registered = True

    def unregister(self):
        if self.registered is not False:
            self.wine.reg_delete(MACHINE + "\\Clients\\" + CHANNEL)
            self.wine.reg_delete(MACHINE + "\\ClientState\\" + CHANNEL)
            self.registered = False


class Notice:
    """One bare launch of the agent, which tells the user to use the installer;
    the stand-in records into a fresh folder."""

    def __init__(self, wine, display, mode, name):
        self.wine, self.display = wine, display
        self.dir = wine.drive_c / ("standin-" + name)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir()
        env = dict(display.env, GUX_STANDIN_DIR=wine.win_path(self.dir), GUX_STANDIN_MODE=mode)
        self.proc = wine.spawn([wine.exe("gux-agent")], env=env)

    def record(self):
        path = self.dir / "record.txt"
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def wait_record(self, prefix, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [line for line in self.record() if line.startswith(prefix)]
            if found:
                return found[-1]
            assert self.proc.poll() is None, "agent ended (%s); record: %s" % (
                self.proc.returncode, self.record())
            time.sleep(0.2)
        raise AssertionError("no %r in the record: %s" % (prefix, self.record()))

    def profile(self):
        """The profile folder the host gave the runtime, as a Linux path."""
        entry = [line for line in self.record() if line.startswith("entry ")][0]
        folder = dict(f.split("=", 1) for f in entry.split()[1:])["folder"]
        return Path(self.wine.unix_path(folder))

    def post(self, message):
        (self.dir / "post.tmp").write_text(message)
        (self.dir / "post.tmp").rename(self.dir / "post.txt")


def card_folders(wine):
    return sorted(wine.drive_c.glob("users/*/Temp/gux-card-*")) + sorted(
        wine.drive_c.glob("users/*/AppData/Local/Temp/gux-card-*"))


def debugger_running(wine):
    return any("winedbg" in word.lower() for _, argv in winehelp.prefix_processes(wine)
               for word in argv)


def fields(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


def test_card_shown_and_closed_by_guxclose(wine, display, runtime):
    runtime.register()
    notice = Notice(wine, display, "ok", "ok")
    notice.wait_record("navigation-completed")
    wid = display.wait_window("^Gux Agent$", proc=notice.proc)
    shot = display.screenshot("card-standin")
    record = notice.record()

    # The runtime's entry: the installed runtime, a private profile in the
    # user's temporary folder, no options.
    entry = fields([line for line in record if line.startswith("entry ")][0])
    assert (entry["check"], entry["type"], entry["options"]) == ("1", "0", "null"), record
    profile = notice.profile()
    assert profile.name == "profile" and profile.parent.name.startswith("gux-card-")
    assert profile.parent in card_folders(wine)
    assert profile.is_dir()
    # Every handler answers QueryInterface as COM requires; no slot was missed.
    assert sorted(line for line in record if line.startswith("handler ")) == [
        "handler controller qi ok", "handler environment qi ok", "handler message qi ok",
        "handler navigation qi ok", "handler script qi ok"], record
    assert not [line for line in record if line.startswith("unexpected")], record

    # The window: the notice's title, hidden until the page has loaded, then shown.
    assert [l for l in record if l.startswith("controller ")] == [
        "controller class=GuxAgentCard title=Gux Agent visible=0"]
    assert "navigation-completed visible=1" in record
    # A page area of 460 x 250 that can be neither resized nor maximised, and
    # keeps its caption buttons; the view fills it.
    bounds = [l for l in record if l.startswith("bounds ")][-1]
    assert bounds.startswith("bounds 0 0 460 250 client 460 250 "), bounds
    assert fields(bounds) == {"thickframe": "0", "maximizebox": "0", "minimizebox": "1",
                              "sysmenu": "1", "dpi": "96"}, bounds
    # No context menu or developer tools; messages on.
    for setting in ("AreDefaultContextMenusEnabled=0", "AreDevToolsEnabled=0",
                    "IsWebMessageEnabled=1"):
        assert "setting " + setting in record, record
    # guxClose is defined before the page is set, and the page is the card.
    assert record.index("script") < [i for i, l in enumerate(record) if l.startswith("navigate ")][0]
    assert (notice.dir / "script.js").read_text() == CLOSE_SCRIPT
    page = (notice.dir / "page.html").read_text()
    assert MESSAGE in page and 'onclick="guxClose()"' in page, page[:400]
    assert "data:image/x-icon;base64," in page
    # The card, not the native window.
    x, y, w, h = display.geometry(wid)
    assert not close_enough(display.pixel(shot, x + w // 2, y + 8), GREEN), shot

    # The page's guxClose: the notice ends as shown, nothing else follows.
    notice.post("guxClose")
    assert wait_exit(notice.proc, 30) == 0
    record = notice.record()
    assert "post guxClose" in record
    for line in ("remove-message 34", "remove-navigation 15", "close"):
        assert line in record, record
    assert display.windows("^Gux Agent$") == []
    assert not profile.parent.exists()


def test_card_closed_by_its_frame(wine, display, runtime):
    runtime.register()
    notice = Notice(wine, display, "ok", "frame")
    notice.wait_record("navigation-completed")
    wid = display.wait_window("^Gux Agent$", proc=notice.proc)
    profile = notice.profile()
    # Alt+F4 counts as seen: no native window follows.
    display.key(wid, "alt+F4")
    assert wait_exit(notice.proc, 30) == 0
    assert display.windows("^Gux Agent$") == []
    assert "close" in notice.record()
    assert not profile.parent.exists()


@pytest.mark.parametrize("mode,last", [
    ("missing", None),
    ("entry-fails", "entry "),
    ("environment-fails", "handler environment"),
    ("controller-fails", "handler controller"),
    ("navigation-fails", "navigation-completed visible=0"),
    ("crash", "loaded"),
])
def test_failing_runtime_ends_in_native_window(wine, display, runtime, mode, last):
    if mode == "missing":
        runtime.unregister()
    else:
        runtime.register()
    before = card_folders(wine)
    notice = Notice(wine, display, mode, mode)
    # A crash brings up no debugger or error report while the notice goes on.
    debugger = False
    while not display.windows("^Gux Agent$"):
        debugger = debugger or debugger_running(wine)
        assert notice.proc.poll() is None, notice.record()
        time.sleep(0.2)
    assert not debugger
    wid = display.wait_window("^Gux Agent$", proc=notice.proc)
    shot = display.screenshot("card-fallback-" + mode)
    x, y, w, h = display.geometry(wid)
    # The native window: its green band across the top.
    assert close_enough(display.pixel(shot, x + w // 2, y + 8), GREEN), (shot, notice.record())
    record = notice.record()
    if last is None:
        assert record == []
    else:
        assert [l for l in record if l.startswith(last)], record
        assert "navigation-completed visible=1" not in record
    display.key(wid, "alt+F4")
    assert wait_exit(notice.proc, 30) == 0
    assert display.windows("^Gux Agent$") == []
    # The profile folder went with the card.
    assert card_folders(wine) == before


DPI_KEYS = (r"HKCU\Control Panel\Desktop",
            r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts")


def set_dpi(wine, dpi):
    for key in DPI_KEYS:
        assert wine.reg_add(key, "LogPixels", dpi, type="REG_DWORD").code == 0
    r = wine.run(["wineboot", "-r"], timeout=120)
    assert r.code == 0, r


def test_card_page_area_scales_with_the_screen(wine, display, runtime):
    """At 200 % the page area is 920 x 500 physical pixels: the 460 x 250 of
    96 DPI, scaled by the window's DPI."""
    runtime.register()
    set_dpi(wine, 192)
    try:
        notice = Notice(wine, display, "ok", "dpi")
        notice.wait_record("navigation-completed")
        display.wait_window("^Gux Agent$", proc=notice.proc)
        bounds = [l for l in notice.record() if l.startswith("bounds ")][-1]
        assert bounds.startswith("bounds 0 0 920 500 client 920 500 "), bounds
        assert fields(bounds)["dpi"] == "192", bounds
        notice.post("guxClose")
        assert wait_exit(notice.proc, 30) == 0
    finally:
        set_dpi(wine, 96)
