"""Notices under Wine on a private Xvfb display: the native branded window, the
chain falling back to it, the plain message box when the native window cannot
be made, and the notice of an unstamped bare launch. Screenshots are kept in
build/screenshots/ (notice-*.png)."""

import pytest

from xdisplay import output, wait_exit

GREEN = (0x7F, 0x9F, 0x6B)
WHITE = (0xFF, 0xFF, 0xFF)
TITLE = "Gux Agent"
LONG = ("Install failed.\n\ninstall: this error text is far too long for the window: " +
        "it goes on and on with more words, " * 12 + "and ends here.")


def close_enough(a, b, tol=6):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def is_branded(display, shot, wid):
    """The window shows the green band across its top and white below it."""
    x, y, w, h = display.geometry(wid)
    return (close_enough(display.pixel(shot, x + w // 2, y + 8), GREEN) and
            close_enough(display.pixel(shot, x + w - 12, y + 60), WHITE))


def ok_button_point(display, wid):
    # The OK button's middle in client coordinates is (365, 147).
    x, y, _, _ = display.geometry(wid)
    return x + 365, y + 147


def probe(wine, display, mode, message, title=TITLE):
    return wine.spawn([wine.exe("notice_probe"), mode, title, message], env=display.env)


@pytest.mark.parametrize("name,message", [
    ("short", "Gux agent installed successfully."),
    ("long", LONG),
])
def test_native_window(wine, display, name, message):
    proc = probe(wine, display, "native", message, title="Some caption")
    wid = display.wait_window("^Some caption$", proc=proc)
    shot = display.screenshot("notice-native-" + name)
    x, y, w, h = display.geometry(wid)
    assert (w, h) == (440, 210) or (w, h) < (440, 210)
    assert is_branded(display, shot, wid), shot
    # Enter and Escape leave it open; OK closes it and the call returns true.
    display.key(wid, "Return", "Escape")
    display.screenshot("notice-native-%s-after-keys" % name)
    assert proc.poll() is None
    assert display.windows("^Some caption$") == [wid]
    display.click(*ok_button_point(display, wid))
    assert wait_exit(proc, 30) == 0
    assert output(proc) == "shown true\n"


def test_native_window_closes_with_alt_f4(wine, display):
    proc = probe(wine, display, "native", "Close me with the keyboard.")
    wid = display.wait_window("^Gux Agent$", proc=proc)
    display.key(wid, "alt+F4")
    assert wait_exit(proc, 30) == 0
    assert output(proc) == "shown true\n"


def test_chain_falls_back_to_native_window(wine, display):
    # No WebView2 runtime under Wine: the card reports no view.
    proc = probe(wine, display, "chain", "Line one\nLine two <b>&</b>")
    wid = display.wait_window("^Gux Agent$", proc=proc)
    shot = display.screenshot("notice-chain-native")
    assert is_branded(display, shot, wid), shot
    display.click(*ok_button_point(display, wid))
    assert wait_exit(proc, 30) == 0
    assert output(proc) == "shown\n"
    assert display.windows("^Gux Agent$") == []


def test_failing_native_window_ends_in_one_message_box(wine, display):
    proc = probe(wine, display, "taken", "The native window could not be made.")
    wid = display.wait_window("^Gux Agent$", proc=proc)
    shot = display.screenshot("notice-message-box")
    assert not is_branded(display, shot, wid), shot
    display.key(wid, "Return")
    # One box only: dismissing it ends the call.
    assert wait_exit(proc, 30) == 0
    assert output(proc) == "shown\n"
    assert display.windows("^Gux Agent$") == []


def test_unstamped_bare_launch(wine, display):
    proc = wine.spawn([wine.exe("gux-agent")], env=display.env)
    wid = display.wait_window("^Gux Agent$", proc=proc)
    shot = display.screenshot("notice-unstamped")
    assert is_branded(display, shot, wid), shot
    display.click(*ok_button_point(display, wid))
    assert wait_exit(proc, 30) == 0


def test_executable_resources():
    """The exe carries the product icon (four 32-bit images of 16 to 48 px), its
    version information and a manifest, as a Windows program should."""
    import subprocess
    import winehelp

    rc = subprocess.run(["x86_64-w64-mingw32-windres", "-i", str(winehelp.Wine.exe("gux-agent")),
                         "-O", "rc"], capture_output=True, text=True, timeout=60, check=True).stdout
    for size in ("020", "030", "040", "060"):  # 16, 24, 32, 48 in octal
        assert '"\\%s\\%s\\000\\000", 1, 32' % (size, size) in rc
    for line in ('FILEVERSION 0, 1, 11, 0', 'VALUE "ProductName", "Gux Agent"',
                 'VALUE "FileVersion", "0.1.11"', 'VALUE "ProductVersion", "0.1.11"',
                 "RT_MANIFEST"):
        assert line in rc, line
    # The manifest as built in, with the project's version filled in.
    manifest = (winehelp.WINDOWS_BUILD / "generated" / "gux-agent.manifest").read_text()
    for part in ('version="0.1.11.0"', 'level="asInvoker"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "PerMonitorV2",
                 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'):
        assert part in manifest, part
