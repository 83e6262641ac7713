"""The install flow of a downloaded copy under Wine on a private Xvfb display:
the elevated half without a stamp, and a stamped copy that installs the
service, says so, and on a second launch says it is already installed.
Screenshots: build/screenshots/stamped-*.png."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

from test_release import check_signatures, service_state, signers  # noqa: F401
from xdisplay import wait_exit

TITLE = "^Gux Agent$"
STAMP_TOOL = Path(__file__).resolve().parents[2] / "build" / "native" / "gux-stamp"


def stamp(src, dst, portal, bypass=None):
    """A copy of src stamped by gux-stamp, the operators' tool."""
    argv = [str(STAMP_TOOL), str(src), str(dst), "--portal", portal]
    if bypass:
        argv += ["--bypass", bypass]
    subprocess.run(argv, check=True, capture_output=True, timeout=120)
    return dst


def show_and_dismiss(wine, display, argv, shot):
    proc = wine.spawn(argv, env=dict(display.env, GUX_PORTAL=None))
    wid = display.wait_window(TITLE, proc=proc)
    display.screenshot(shot)
    x, y, _, _ = display.geometry(wid)
    display.click(x + 365, y + 147)  # the OK button
    assert wait_exit(proc, 60) == 0
    return proc


def test_install_ui_without_stamp(wine, display):
    show_and_dismiss(wine, display, [wine.exe("gux-agent"), "__installui"],
                     "stamped-missing-config")


@pytest.fixture
def clean_service(wine):
    yield
    wine.sc("stop", "GuxAgent")
    wine.sc("delete", "GuxAgent")
    shutil.rmtree(wine.program_data / "GuxAgent", ignore_errors=True)


def test_stamped_copy_installs_the_service(wine, display, portal, clean_service):
    downloads = wine.drive_c / "users" / "Public" / "Downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    exe = stamp(wine.exe("gux-agent"), downloads / "gux-agent-setup.exe", portal.https_url + "/",
                "bypass-secret")
    # Wine's token is elevated, so the install runs in this process.
    show_and_dismiss(wine, display, [exe], "stamped-installed")
    assert wine.sc("query", "GuxAgent").code == 0
    data = wine.program_data / "GuxAgent"
    cfg = json.loads((data / "config.json").read_text())
    assert (cfg.get("portal"), cfg.get("token", ""), cfg.get("bypass")) == (
        portal.https_url + "/", "", "bypass-secret")
    assert (data / "gux-agent.exe").is_file()
    # The second launch only says so.
    show_and_dismiss(wine, display, [exe], "stamped-already-installed")


def test_signed_stamped_download_verifies_and_installs(wine, display, signers, portal,
                                                       clean_service, tmp_path):
    trusted = signers["trusted"]
    downloads = wine.drive_c / "users" / "Public" / "Downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    signed = trusted.sign(wine.exe("gux-agent"), tmp_path / "signed.exe")
    exe = stamp(signed, downloads / "gux-agent-setup.exe", portal.https_url + "/", "bypass-secret")
    assert trusted.verify(exe).returncode == 0
    assert check_signatures(wine, exe)[0]["valid"] is True

    # Wine's token is elevated, so the install runs in this process.
    show_and_dismiss(wine, display, [exe], "release-signed-stamped-installed")
    assert service_state(wine) == "RUNNING"
    config = json.loads((wine.program_data / "GuxAgent" / "config.json").read_text())
    assert (config["portal"], config["bypass"]) == (portal.https_url + "/", "bypass-secret")
    assert portal.wait_for("enroll", timeout=60)[0].header("x-vercel-protection-bypass") == \
        "bypass-secret"
