"""Installation against what a local user may have prepared: a data directory
made before the installation (with files and hard links in it, or a link in its
place), a second install over the working one, the stamp and its secret in the
installed copy, and the installer's own file swapped while it runs.

Wine keeps no access lists on files, so what the installation takes over is
checked through file identity (inode numbers) and content. Wine cannot remove
a link to a folder found inside the directory (it would install nothing then);
the native tests cover those."""

import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import winehelp
from test_release import signers  # noqa: F401
from test_service import (TOKEN, data_dir, install, installed_exe, processes_with,
                          remove_everything, service_state, wait_state)
from winehelp import log_messages, wait_until

ALREADY = 'service "GuxAgent" already installed \u2014 run `gux-agent uninstall` first'
DATA_DIR_WIN = r"C:\ProgramData\GuxAgent"


def stamp_tool():
    """gux-stamp of the native build that registered these tests, else build/native's."""
    for build in (winehelp.RUN_DIR.parents[1], winehelp.REPO / "build" / "native"):
        if (build / "gux-stamp").is_file():
            return build / "gux-stamp"
    pytest.skip("gux-stamp is not built")


def stamp(src, dst, portal, bypass):
    subprocess.run([str(stamp_tool()), str(src), str(dst), "--portal", portal, "--bypass", bypass],
                   check=True, capture_output=True, timeout=120)
    return Path(dst)


@pytest.fixture
def outside(wine):
    """A folder of a local user's, outside the data directory."""
    d = wine.drive_c / "users" / "Public" / "mine"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    (d / "theirs.txt").write_text("their file")
    (d / "theirs.txt").chmod(0o666)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def clean(wine, portal):
    def clear():
        if data_dir(wine).is_symlink():
            data_dir(wine).unlink()
        remove_everything(wine)
        if data_dir(wine).exists():
            data_dir(wine).rmdir()

    clear()
    try:
        yield
    finally:
        clear()


def identity(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


def test_planted_data_directory_is_taken_over(wine, portal, clean, outside):
    d = data_dir(wine)
    d.mkdir()
    d.chmod(0o777)
    planted = {"gux-agent.exe": b"MZ planted", "config.json": b'{"portal":"https://evil.example"}'}
    for name, data in planted.items():
        (d / name).write_bytes(data)
    # Re-permissioned, a hard link would change the file it shares.
    os.link(outside / "theirs.txt", d / "notes.txt")
    # Markers and records that would keep a protected agent down once stopped,
    # or steer its updates.
    markers = ["allow-uninstall", "upgrading", "update-pending.json", "update-rejected.json"]
    for name in markers:
        (d / name).write_text('{"rollingBack":true}')

    # Held open, the planted files keep their inode numbers from being reused.
    held = {name: open(d / name, "rb") for name in planted}
    try:
        r = install(wine, portal)
        assert (r.code, r.out) == (0, "Gux Agent service installed and started.\n"), r
        for name, f in held.items():
            assert identity(d / name) != (os.fstat(f.fileno()).st_dev,
                                          os.fstat(f.fileno()).st_ino), name
            assert f.read() == planted[name], name  # never written through
    finally:
        for f in held.values():
            f.close()
    assert installed_exe(wine).read_bytes() == wine.exe("gux-agent").read_bytes()
    assert json.loads((d / "config.json").read_text()) == {
        "portal": portal.https_url, "token": TOKEN, "bypass": ""}
    assert not os.path.lexists(d / "notes.txt")
    assert [name for name in markers if os.path.lexists(d / name)] == []
    assert [p.name for p in outside.iterdir()] == ["theirs.txt"]
    assert (outside / "theirs.txt").read_text() == "their file"
    assert (outside / "theirs.txt").stat().st_mode & 0o777 == 0o666


def test_link_in_place_of_the_data_directory_is_refused(wine, portal, clean, outside):
    os.symlink(outside, data_dir(wine))
    r = install(wine, portal)
    assert r.code == 1 and r.out == "", r
    assert log_messages(r.err) == ["data directory %s is a link (junction or symbolic link): "
                                   "remove it and install again" % DATA_DIR_WIN]
    assert [p.name for p in outside.iterdir()] == ["theirs.txt"]
    assert service_state(wine) is None


def test_refused_install_changes_nothing(wine, portal, clean):
    r = install(wine, portal)
    assert r.code == 0, r
    exe_win = wine.win_path(installed_exe(wine))
    assert wine.sc("stop", "GuxAgent").code == 0
    wait_state(wine, "STOPPED")
    wait_until(lambda: not processes_with(wine, exe_win), 20, "the service process to end")
    files = [installed_exe(wine), data_dir(wine) / "config.json"]
    before = [(p.read_bytes(), identity(p)) for p in files]

    r = wine.run([wine.exe("gux-agent"), "install", "-portal", "https://other.example", "-token",
                  "gux_enr_second"], timeout=90)
    assert r.code == 1 and r.out == "", r
    assert log_messages(r.err) == [ALREADY]
    assert [(p.read_bytes(), identity(p)) for p in files] == before
    assert service_state(wine) == "STOPPED"


def launch_downloaded(wine, exe):
    """A double-click on a downloaded copy: no command, no portal. Without a
    display the notice that ends the flow cannot be shown and returns at once."""
    r = wine.run([exe], timeout=120, env={"GUX_PORTAL": None})
    assert r.code == 0, r
    return r


@pytest.fixture
def downloads(wine):
    d = wine.drive_c / "users" / "Public" / "Downloads"
    d.mkdir(parents=True, exist_ok=True)
    yield d
    for p in d.glob("gux-agent-setup*.exe"):
        p.unlink()


def test_installed_copy_of_a_stamped_download_holds_no_stamp(wine, portal, clean, downloads):
    secret = "stamp-bypass-secret-7f3a"
    exe = stamp(wine.exe("gux-agent"), downloads / "gux-agent-setup.exe", portal.https_url, secret)
    assert secret.encode() in exe.read_bytes()
    launch_downloaded(wine, exe)
    wait_until(lambda: installed_exe(wine).is_file(), 30, "the installed copy")
    installed = installed_exe(wine).read_bytes()
    # The magic itself is in the program's code; a stamp would end the file with it.
    assert not installed.endswith(b"GUXCFG01") and secret.encode() not in installed
    assert installed == wine.exe("gux-agent").read_bytes()
    config = json.loads((data_dir(wine) / "config.json").read_text())
    assert (config["portal"], config["bypass"]) == (portal.https_url, secret)


def test_installed_copy_of_a_signed_stamped_download_is_the_signed_build(
        wine, portal, clean, downloads, signers, tmp_path):  # noqa: F811
    trusted = signers["trusted"]
    signed = trusted.sign(wine.exe("gux-agent"), tmp_path / "signed.exe")
    secret = "stamp-bypass-secret-9c1d"
    exe = stamp(signed, downloads / "gux-agent-setup-signed.exe", portal.https_url, secret)
    launch_downloaded(wine, exe)
    wait_until(lambda: installed_exe(wine).is_file(), 30, "the installed copy")
    assert installed_exe(wine).read_bytes() == signed.read_bytes()
    assert trusted.verify(installed_exe(wine)).returncode == 0


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def test_installer_reads_the_file_it_runs_from(wine):
    work = wine.drive_c / "own-image"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    tool = work / "own_image.exe"
    shutil.copy(wine.exe("own_image"), tool)
    other = work / "other.exe"
    shutil.copy(wine.exe("argv_echo"), other)

    r = wine.run([tool], timeout=60)
    assert r.code == 0, r
    assert json.loads(r.out) == {"error": "", "size": tool.stat().st_size, "sha256": digest(tool)}

    # Renamed while running and another file put at its path: that file is never read.
    r = wine.run([tool, "swap", wine.win_path(other)], timeout=60)
    assert r.code == 0, r
    assert digest(tool) == digest(other)
    got = json.loads(r.out)
    assert got["sha256"] != digest(other)
    assert got["error"] == ("read %s: not the file this program runs from (replaced since it "
                            "started)" % wine.win_path(tool)), got
    shutil.rmtree(work, ignore_errors=True)
