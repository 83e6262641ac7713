"""The web card under Wine, with a stand-in for the WebView2 runtime
(tests/tools/webview2_standin.c) registered where an installed runtime is
found. The stand-in records what the host calls and posts the page's messages
the test hands it. Shown: the card appears with the window options, page and
host function it should have and `guxClose` ends the notice; every failure of
the runtime (missing, failing entry, failing environment or controller, a page
that does not load, a crash) ends in the native window; the runtime's private
profile folder is gone afterwards. Wine's processes run elevated; `run_limited`
starts the agent as a standard process of the same user, to show what an
elevated card takes from the user that a standard one may. Screenshots in
build/screenshots/ (card-*.png)."""

import getpass
import shutil
import time
from pathlib import PureWindowsPath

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
# Per user: where any process of the user, elevated or not, may write.
USER = r"HKCU\Software\Microsoft\EdgeUpdate"
CLOSE_SCRIPT = 'window.guxClose = function () { window.chrome.webview.postMessage("guxClose"); };'


def close_enough(a, b, tol=6):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def client_dll(folder):
    return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"


def install_standin(folder):
    """The stand-in as the client DLL of the runtime folder `folder`."""
    client_dll(folder).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(winehelp.TOOLS_DIR / "webview2_standin.dll", client_dll(folder))


@pytest.fixture(scope="module")
def runtime(wine):
    """The stand-in installed as runtime VERSION; registered by `register()`."""
    folder = wine.drive_c / "Program Files (x86)" / "Microsoft" / "EdgeWebView" / "Application" / VERSION
    install_standin(folder)
    runtime = Runtime(wine, folder, MACHINE)
    try:
        yield runtime
    finally:
        # Later test files in this prefix expect no runtime.
        runtime.unregister()
        shutil.rmtree(folder.parents[2], ignore_errors=True)


@pytest.fixture
def user_runtime(wine):
    """The stand-in installed for the user alone, in a folder of the user's own
    (where a standard process could put a DLL of its choice); registered by
    `register()`, and never after the test."""
    local = wine.drive_c / "users" / getpass.getuser() / "AppData" / "Local"
    folder = local / "Microsoft" / "EdgeWebView" / "Application" / VERSION
    install_standin(folder)
    runtime = Runtime(wine, folder, USER)
    try:
        yield runtime
    finally:
        runtime.unregister()
        shutil.rmtree(folder.parents[2], ignore_errors=True)


class Runtime:
    def __init__(self, wine, folder, key):
        self.wine, self.folder, self.key = wine, folder, key
        self.registered = None  # not known yet

    @property
    def dll(self):
        return self.wine.win_path(client_dll(self.folder))

    def register(self):
        if self.registered is not True:
            assert self.wine.reg_add(self.key + "\\Clients\\" + CHANNEL, "pv", VERSION).ok
            assert self.wine.reg_add(self.key + "\\ClientState\\" + CHANNEL, "EBWebView",
                                     self.wine.win_path(self.folder)).ok
            self.registered = True

    def unregister(self):
        if self.registered is not False:
            self.wine.reg_delete(self.key + "\\Clients\\" + CHANNEL)
            self.wine.reg_delete(self.key + "\\ClientState\\" + CHANNEL)
            self.registered = False


class Notice:
    """One bare launch of the agent, which tells the user to use the installer;
    the stand-in records into a fresh folder."""

    def __init__(self, wine, display, mode, name, limited=False, env=None):
        self.wine, self.display = wine, display
        self.dir = wine.drive_c / ("standin-" + name)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir()
        env = dict(display.env, **(env or {}), GUX_STANDIN_DIR=wine.win_path(self.dir),
                   GUX_STANDIN_MODE=mode)
        agent = [wine.exe("gux-agent")]
        if limited:
            agent = [wine.exe("run_limited"), wine.win_path(agent[0])]
        self.proc = wine.spawn(agent, env=env)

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
        return linux_path(self.wine, folder)

    def loaded(self):
        """The Windows path of the stand-in the host loaded; None if none."""
        lines = [line for line in self.record() if line.startswith("loaded ")]
        return lines[0].split(" path=", 1)[1] if lines else None

    def post(self, message):
        (self.dir / "post.tmp").write_text(message)
        (self.dir / "post.tmp").rename(self.dir / "post.txt")


def linux_path(wine, win_path):
    """The Linux path of C:\\... in the prefix, each element matched without
    regard to case, as Wine matches it ("C:\\windows\\Temp" is windows/temp)."""
    path = wine.drive_c
    for part in PureWindowsPath(win_path).parts[1:]:
        same = [p for p in path.iterdir() if p.name.lower() == part.lower()] if path.is_dir() else []
        path = same[0] if same else path / part
    return path


def user_card_folders(wine):
    return sorted(wine.drive_c.glob("users/*/Temp/gux-card-*")) + sorted(
        wine.drive_c.glob("users/*/AppData/Local/Temp/gux-card-*"))


def system_card_folders(wine):
    return sorted(wine.drive_c.glob("windows/temp/gux-card-*"))


def card_folders(wine):
    return user_card_folders(wine) + system_card_folders(wine)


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

    # The runtime's entry: the installed runtime, a private profile in a
    # temporary folder (the system's, as the test runs elevated), no options.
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


@pytest.mark.parametrize("limited,registered,loads", [
    # Elevated (Wine's default, and what a stamped download's notice runs as):
    # never the user's registration; the machine's in its place, else the
    # native window.
    (False, "user", None),
    (False, "both", "machine"),
    # A standard process: the user's registration first, as the loader searches.
    (True, "user", "user"),
    (True, "both", "user"),
    (True, "machine", "machine"),
])
def test_elevated_card_loads_no_runtime_the_user_registered(wine, display, runtime, user_runtime,
                                                            limited, registered, loads):
    """A standard process of the user can write the user's registry and a
    folder of its own: a runtime registered there and loaded by an elevated
    card would run that process's DLL with the elevated rights."""
    for scope, r in (("machine", runtime), ("user", user_runtime)):
        if registered in (scope, "both"):
            r.register()
        else:
            r.unregister()
    before = card_folders(wine)
    name = "%s-%s" % ("limited" if limited else "elevated", registered)
    notice = Notice(wine, display, "ok", name, limited=limited)
    if loads is None:
        while not display.windows("^Gux Agent$"):
            assert notice.proc.poll() is None, notice.record()
            time.sleep(0.2)
        wid = display.wait_window("^Gux Agent$", proc=notice.proc)
        shot = display.screenshot("card-refused-" + name)
        x, y, w, h = display.geometry(wid)
        assert close_enough(display.pixel(shot, x + w // 2, y + 8), GREEN), (shot, notice.record())
        # The user's DLL was never loaded, not even to fail.
        assert notice.record() == []
        display.key(wid, "alt+F4")
    else:
        notice.wait_record("navigation-completed")
        display.wait_window("^Gux Agent$", proc=notice.proc)
        want = {"machine": runtime, "user": user_runtime}[loads].dll
        assert (notice.loaded() or "").lower() == want.lower(), notice.record()
        notice.post("guxClose")
    assert wait_exit(notice.proc, 30) == 0
    assert display.windows("^Gux Agent$") == []
    assert card_folders(wine) == before


# The runtime's overrides as the user's environment would give them to every
# process of the user, an elevated one too.
OVERRIDES = {
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": r"C:\users\Public\runtime",
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--gpu-launcher=cmd",
    "webview2_user_data_folder": r"C:\users\Public\profile",
}


@pytest.mark.parametrize("limited", [False, True], ids=["elevated", "limited"])
def test_elevated_card_hides_the_users_runtime_overrides(wine, display, runtime, limited):
    """The runtime's overrides choose its program and command line; set in the
    user's environment by a standard process, they would reach an elevated card
    and the browser processes its runtime starts. An elevated card drops them
    before it loads the runtime; a standard one leaves the user's own. Whether
    the real runtime acts on them without the SDK's loader only a real PC shows."""
    runtime.register()
    notice = Notice(wine, display, "ok", "overrides-" + ("limited" if limited else "elevated"),
                    limited=limited, env=OVERRIDES)
    notice.wait_record("navigation-completed")
    display.wait_window("^Gux Agent$", proc=notice.proc)
    seen = sorted(line.split()[1].upper() for line in notice.record()
                  if line.startswith("override "))
    assert seen == (sorted(name.upper() for name in OVERRIDES) if limited else []), seen
    notice.post("guxClose")
    assert wait_exit(notice.proc, 30) == 0


@pytest.mark.parametrize("limited", [False, True], ids=["elevated", "limited"])
def test_card_folder_lies_out_of_reach_of_standard_processes(wine, display, runtime, limited):
    """Where the card keeps its request and the runtime's profile. A standard
    process of the user may rename any entry of the user's temporary folder (it
    holds the right to delete what is in it), so it could move an elevated
    card's folder away and put one of its own, with its own request and
    profile, in its place between the agent's write and the card's read; the
    elevated agent would then also remove that tree at the end. So an elevated
    card's folder is made in the system's temporary folder, where standard
    users may neither list, rename nor delete what others made, owned by
    Administrators and open to SYSTEM and Administrators alone. A standard
    card keeps the user's own folder.

    Wine keeps no access lists on files (they become Unix mode bits, read back
    as a default list) and enforces none: here only where the folder lies and
    that others get nothing can be seen. That no standard process can open,
    rename or replace the folder, and that the list read back is the one
    written, needs a real PC."""
    runtime.register()
    notice = Notice(wine, display, "ok", "folder-" + ("limited" if limited else "elevated"),
                    limited=limited)
    notice.wait_record("navigation-completed")
    display.wait_window("^Gux Agent$", proc=notice.proc)
    folder = notice.profile().parent
    assert folder in (user_card_folders(wine) if limited else system_card_folders(wine)), folder
    assert folder.stat().st_mode & 0o007 == 0
    notice.post("guxClose")
    assert wait_exit(notice.proc, 30) == 0
    assert not folder.exists()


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
