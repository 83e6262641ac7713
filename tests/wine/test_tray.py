"""The tray process under Wine on a private Xvfb display: its icon, tooltip and
menu, Quit, the single-instance rule, following tray.json (hidden: it quits; a
new version: it starts the installed executable's tray and quits) and the
agent loop starting it. Screenshots: build/screenshots/tray-*.png."""

import json
import shutil
import time

import pytest

import xdisplay
from xdisplay import wait_exit

TRAY_WINDOW = "^Wine System Tray$"


@pytest.fixture
def data_dir(wine):
    d = wine.program_data / "GuxAgent"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def trays(wine):
    started = []
    yield started
    for proc in started:
        if proc.poll() is None:
            xdisplay.kill(proc)


def write_tray_json(data_dir, visible, version):
    (data_dir / "tray.json").write_text(json.dumps({"trayVisible": visible, "version": version}))


def start_tray(wine, display, trays, env=None):
    proc = wine.spawn([wine.exe("gux-agent"), "tray"], env=dict(display.env, **(env or {})))
    trays.append(proc)
    return proc


def icon_point(display, wid):
    x, y, w, h = display.geometry(wid)
    return x + min(w, h) // 2, y + h // 2


def test_icon_tooltip_menu_and_quit(wine, display, data_dir, trays):
    write_tray_json(data_dir, True, "0.1.11")
    proc = start_tray(wine, display, trays)
    wid = display.wait_window(TRAY_WINDOW, proc=proc)
    display.screenshot("tray-icon")
    x, y = icon_point(display, wid)
    display.move(x, y)
    time.sleep(2)  # the tooltip shows after the pointer rests
    display.screenshot("tray-tooltip")
    display.click(x, y, button=3)
    time.sleep(1)  # nothing to wait on: the menu is an unnamed popup window
    display.screenshot("tray-menu")
    # The menu opens at the pointer: the version item, a separator, then Quit.
    # A click on the disabled version item does nothing.
    display.click(x + 30, y + 10)
    time.sleep(1)
    assert proc.poll() is None
    display.click(x, y, button=1)
    time.sleep(1)
    display.screenshot("tray-menu-left-click")
    display.click(x + 30, y + 36)
    assert wait_exit(proc, 30) == 0
    assert display.windows(TRAY_WINDOW) == []


def test_second_tray_exits_at_once(wine, display, data_dir, trays):
    write_tray_json(data_dir, True, "0.1.11")
    first = start_tray(wine, display, trays)
    display.wait_window(TRAY_WINDOW, proc=first)
    r = wine.run([wine.exe("gux-agent"), "tray"], env=display.env, timeout=60)
    assert (r.code, r.out, r.err) == (0, "", "")
    assert first.poll() is None


def test_hidden_tray_quits_after_its_first_look(wine, display, data_dir, trays):
    write_tray_json(data_dir, False, "0.1.11")
    proc = start_tray(wine, display, trays)
    display.wait_window(TRAY_WINDOW, proc=proc)
    display.screenshot("tray-hidden-before")
    # The icon shows first; the first look at tray.json comes after 20 s.
    assert wait_exit(proc, 90) == 0


def test_new_version_starts_the_installed_tray(wine, display, data_dir, trays, tmp_path):
    write_tray_json(data_dir, True, "0.1.12")
    shutil.copy(wine.exe("record_launch"), data_dir / "gux-agent.exe")
    record = tmp_path / "launches.txt"
    proc = start_tray(wine, display, trays, env={"GUX_RECORD_LAUNCH": wine.win_path(record)})
    display.wait_window(TRAY_WINDOW, proc=proc)
    assert wait_exit(proc, 90) == 0
    deadline = time.monotonic() + 30
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.3)
    lines = record.read_text().splitlines()
    assert lines == ['C:\\ProgramData\\GuxAgent\\gux-agent.exe tray']


def test_agent_loop_starts_the_tray(wine, display, data_dir, trays, portal, tmp_path):
    # A check-in with the tray visible starts "<exe>" tray in the console
    # session (Wine gives a console process the user's token, so it works here).
    write_tray_json(data_dir, True, "0.1.11")
    portal.set_device_config(trayVisible=True)
    r = wine.run([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", "gux_enr_t",
                  "-once"], env=display.env, cwd=tmp_path, timeout=120)
    assert r.code == 0, r
    wid = display.wait_window(TRAY_WINDOW)
    x, y = icon_point(display, wid)
    display.click(x, y, button=3)
    time.sleep(1)
    display.screenshot("tray-started-by-loop")
    display.click(x + 30, y + 36)  # Quit
    deadline = time.monotonic() + 30
    while display.windows(TRAY_WINDOW) and time.monotonic() < deadline:
        time.sleep(0.3)
    assert display.windows(TRAY_WINDOW) == []
