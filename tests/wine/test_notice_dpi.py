"""The native notice on a 200 % screen. The agent is per-monitor DPI aware, so
Windows leaves its window's sizes to it: with the prefix at 192 DPI the window
must be laid out at twice its 96-DPI size and look like the 96-DPI window
scaled up, the message clear of the OK button.

Screenshots: build/screenshots/notice-96dpi.png and notice-192dpi.png, the
window alone in notice-96dpi-window.png and notice-192dpi-window.png."""

import subprocess
import time

from xdisplay import SHOTS, wait_exit

GREEN = (0x7F, 0x9F, 0x6B)
WHITE = (0xFF, 0xFF, 0xFF)
DPI_KEYS = (r"HKCU\Control Panel\Desktop",
            r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts")
# The 96-DPI window scaled x2 against the 192-DPI one, both blurred a little
# (glyphs are drawn afresh at 32 px, not pixel-doubled, so their edges differ),
# by normalised root mean square error. Seen: 0.03 for the scaled layout, 0.24
# for the 96-DPI layout left in place.
BLUR = "0x3"
MAX_RMSE = 0.08


def close_enough(a, b, tol=6):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def set_dpi(wine, dpi):
    for key in DPI_KEYS:
        assert wine.reg_add(key, "LogPixels", dpi, type="REG_DWORD").code == 0
    r = wine.run(["wineboot", "-r"], timeout=120)
    assert r.code == 0, r


def crop(shot, geometry, name):
    x, y, w, h = geometry
    path = SHOTS / (name + ".png")
    subprocess.run(["convert", str(shot), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                    str(path)], check=True, timeout=60)
    return path


def show_notice(wine, display, name, scale):
    """Shows the unstamped bare launch's notice (the agent itself, with its
    manifest), keeps a screenshot, and closes it with the OK button.
    (x, y, width, height) of the window and its cropped picture."""
    proc = wine.spawn([wine.exe("gux-agent")], env=display.env)
    try:
        wid = display.wait_window("^Gux Agent$", proc=proc)
        geometry = display.geometry(wid)
        x, y, w, h = geometry
        # Painted once the band's green is there.
        deadline = time.monotonic() + 30
        while True:
            shot = display.screenshot(name)
            if close_enough(display.pixel(shot, x + w // 2, y + 4), GREEN):
                break
            assert time.monotonic() < deadline, shot
            time.sleep(0.3)
        picture = crop(shot, geometry, name + "-window")
        # The OK button's middle, (365, 147) at 96 DPI, in client coordinates.
        display.click(x + 365 * scale, y + 147 * scale)
        assert wait_exit(proc, 30) == 0
        return geometry, picture
    finally:
        if proc.poll() is None:
            proc.kill()


def rmse(a, b):
    """Normalised RMSE of two pictures of one size, from 0 (same) to 1."""
    r = subprocess.run(["compare", "-metric", "RMSE", str(a), str(b), "null:"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode in (0, 1), r.stderr
    return float(r.stderr.split("(")[1].split(")")[0])


def test_notice_at_200_percent_is_the_100_percent_one_twice_as_large(wine, display, tmp_path):
    g96, at96 = show_notice(wine, display, "notice-96dpi", 1)
    set_dpi(wine, 192)
    try:
        g192, at192 = show_notice(wine, display, "notice-192dpi", 2)
    finally:
        set_dpi(wine, 96)

    (_, _, w96, h96), (x, y, w, h) = g96, g192
    # The window is 880 x 420 outside; xdotool sees its client area, inside a
    # frame that Wine draws at 192 DPI as well (its caption taller, its border not).
    assert 2 * w96 <= w <= 880 and 2 * h96 - 8 <= h <= 420, (g96, g192)
    # Centred on the screen at its new size.
    assert abs(x + w // 2 - display.width // 2) <= 2, g192
    # The band is 112 px high, white below it.
    shot = SHOTS / "notice-192dpi.png"
    assert close_enough(display.pixel(shot, x + w // 2, y + 100), GREEN), shot
    assert close_enough(display.pixel(shot, x + w - 24, y + 120), WHITE), shot

    # The contents sit at the top left of the client area: the 96-DPI picture
    # doubled against the same part of the 192-DPI one.
    size = (min(2 * w96, w), min(2 * h96, h))
    doubled = tmp_path / "notice-96dpi-x2.png"
    same_part = tmp_path / "notice-192dpi-part.png"
    for src, dst, scale in ((at96, doubled, "200%"), (at192, same_part, "100%")):
        subprocess.run(["convert", str(src), "-scale", scale, "-crop", "%dx%d+0+0" % size,
                        "+repage", "-blur", BLUR, str(dst)], check=True, timeout=60)
    assert rmse(doubled, same_part) <= MAX_RMSE, (at96, at192)
