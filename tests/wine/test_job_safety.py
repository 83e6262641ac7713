"""Install jobs under Wine, where the installer runs with the agent's rights: it
runs from a fresh folder of its own under the data directory, private from its
creation, and that folder goes away with everything in it (a junction taken
away as a link, where the system can make one), whatever the installer's
outcome."""

import hashlib
import re
from pathlib import PureWindowsPath

from winehelp import log_messages

TOKEN = "gux_enr_wine-job-safety"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def agent_once(wine, portal, cwd):
    r = wine.run([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN, "-once"],
                 timeout=120, cwd=cwd)
    return r, log_messages(r.err)


def stub_report(output):
    """The installer stand-in's lines after its argument line, as a dict."""
    lines = output.splitlines()
    assert lines[0].startswith("args:"), output
    return dict(line.split(":", 1) for line in lines[1:])


def test_installer_runs_in_a_fresh_private_folder_that_goes_away(wine, portal, tmp_path):
    stub = wine.exe("installer_stub").read_bytes()
    portal.add_file("/files/setup.exe", stub)
    # What the installer's junction points to: it must outlive the clean-up.
    keep = wine.drive_c / "gux-job-safety-keep"
    keep.mkdir()
    (keep / "precious.txt").write_text("precious")
    args = "/where /litter=" + wine.win_path(keep)
    job = {"installer_url": portal.https_url + "/files/setup.exe",
           "installer_sha256": sha256(stub)}
    portal.add_job("ok", "install", dict(job, silent_args=args))
    portal.add_job("fails", "install", dict(job, silent_args=args + " /exit=1603"))

    r, log = agent_once(wine, portal, tmp_path)
    assert r.code == 0 and log[-1] == "handled 2 job(s)", r

    results = {req["job_id"]: req.json() for req in portal.requests_for("result")}
    assert results["ok"]["status"] == "succeeded", results["ok"]
    assert results["fails"]["status"] == "failed", results["fails"]
    assert results["fails"]["result"]["exitError"] == "exit status 1603"

    data_dir = PureWindowsPath(wine.win_path(wine.program_data / "GuxAgent"))
    folders = set()
    for name in ("ok", "fails"):
        report = stub_report(results[name]["result"]["output"])
        installer = PureWindowsPath(report["path"])
        folder = installer.parent
        assert str(folder.parent).lower() == str(data_dir).lower(), report
        assert re.fullmatch(r"gux-install-[0-9]+", folder.name), report
        assert re.fullmatch(r"gux-installer-[0-9]+\.exe", installer.name), report
        folders.add(folder.name)
        # Neither Everyone, nor Users, nor authenticated users may touch it.
        for who in ("WD", "BU", "AU"):
            assert ";;;%s)" % who not in report["dir-sddl"], report
        assert report["litter"] == "ok", report
        # Wine 8 cannot make a junction (ERROR_NOT_SUPPORTED): there the
        # clean-up's handling of one shows only on Windows.
        assert report["junction"] in ("ok", "50"), report
    assert len(folders) == 2, folders

    assert not list(wine.unix_path(str(data_dir)).glob("gux-install*"))
    assert (keep / "precious.txt").read_text() == "precious"
