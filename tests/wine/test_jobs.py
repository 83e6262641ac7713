"""Install, uninstall and self-update jobs of the console agent under Wine,
against the portal double over HTTPS: a test installer program and a real MSI
package run through the agent, the uninstall ways as Wine can show them, and
the agent replacing its own executable."""

import hashlib
import json
import shutil
import subprocess

import pytest
from winehelp import log_messages

TOKEN = "gux_enr_wine-jobs"
BYPASS = "wine-bypass-secret"


def agent(wine, portal, cwd, exe=None, timeout=120):
    """One -once run of the console agent in `cwd`; returns (result, log messages)."""
    r = wine.run([exe or wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN,
                  "-bypass", BYPASS, "-once"], timeout=timeout, cwd=cwd)
    return r, log_messages(r.err)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def results_by_id(portal):
    return {req["job_id"]: req.json() for req in portal.requests_for("result")}


@pytest.fixture(scope="module")
def temp_dir(wine):
    """The temporary folder of the agent's processes, as a Linux path."""
    r = wine.run(["cmd", "/c", "echo", "%TEMP%"], check=True)
    path = wine.unix_path(r.out.strip())
    assert path.is_dir(), path
    return path


def job_files(temp_dir):
    return sorted(p.name for p in temp_dir.glob("gux-installer-*"))


def test_install_jobs_run_the_checked_installer(wine, portal, tmp_path, temp_dir):
    stub = wine.exe("installer_stub").read_bytes()
    digest = sha256(stub)
    portal.add_file("/files/setup.exe", stub)
    portal.add_file("/download", stub)
    url = portal.https_url + "/files/setup.exe"
    portal.add_job("ok", "install", {"installer_url": url, "installer_sha256": digest.upper(),
                                     "silent_args": " /S  /D=C:\\x\t/v "})
    portal.add_job("fails", "install", {"installer_url": portal.https_url + "/download",
                                        "installer_sha256": digest,
                                        "silent_args": "/exit=1603"})
    portal.add_job("big-code", "install", {"installer_url": url, "installer_sha256": digest,
                                           "silent_args": "/exit=0xC0000135"})
    portal.add_job("tampered", "install", {"installer_url": url, "installer_sha256": "0" * 64})

    r, log = agent(wine, portal, tmp_path)
    assert r.code == 0 and log == ["enrolled as device dev-1", "handled 4 job(s)"], r

    got = results_by_id(portal)
    assert got["ok"]["status"] == "succeeded"
    assert got["ok"]["result"] == {"sha256": digest, "output": "args:3 [/S] [/D=C:\\x] [/v]"}
    assert isinstance(got["ok"]["vendor_ids"], list)
    assert got["fails"] == {"status": "failed",
                            "result": {"sha256": digest, "output": "args:1 [/exit=1603]",
                                       "exitError": "exit status 1603"}}
    assert got["big-code"]["result"]["exitError"] == "exit status 0xc0000135"
    assert got["tampered"] == {"status": "failed",
                               "result": {"error": "hash mismatch", "expected": "0" * 64,
                                          "got": digest}}
    # The downloads carried none of the portal's headers.
    for req in portal.requests_for("download"):
        assert req.header("Authorization") is None and req.header(
            "x-vercel-protection-bypass") is None
    assert job_files(temp_dir) == []


@pytest.fixture(scope="module")
def msi_package(tmp_path_factory):
    if not shutil.which("wixl"):
        pytest.fail("wixl is missing: run scripts/setup")
    work = tmp_path_factory.mktemp("msi")
    shutil.copy(__file__.rsplit("/", 1)[0] + "/data/test_product.wxs", work / "product.wxs")
    (work / "readme.txt").write_text("installed by a gux-agent install job\n")
    subprocess.run(["wixl", "-a", "x64", "-o", "product.msi", "product.wxs"], cwd=work,
                   check=True, timeout=120, capture_output=True)
    return (work / "product.msi").read_bytes()


def test_install_job_runs_an_msi_package_through_msiexec(wine, portal, tmp_path, temp_dir,
                                                         msi_package):
    target = wine.drive_c / "Program Files" / "Gux Test Product" / "readme.txt"
    assert not target.exists()
    # The extension comes from the query here: the file is saved as .msi all the same.
    portal.add_file("/get", msi_package)
    portal.add_job("msi", "install", {"installer_url": portal.https_url + "/get?name=Product.MSI",
                                      "installer_sha256": sha256(msi_package),
                                      "silent_args": "/qn /norestart"})
    r, log = agent(wine, portal, tmp_path, timeout=300)
    assert r.code == 0, r
    [result] = portal.requests_for("result")
    body = result.json()
    assert body["status"] == "succeeded", body
    assert body["result"]["sha256"] == sha256(msi_package)
    assert target.read_text() == "installed by a gux-agent install job\n"
    assert job_files(temp_dir) == []


def test_uninstall_jobs_as_wine_shows_them(wine, portal, tmp_path):
    # Wine has no `sc qc`, so no service's executable is ever known here; the
    # msiName way finds no installed product of that name and succeeds.
    created = wine.sc("create", "GuxUninstallProbe", "binPath=", r"C:\windows\system32\cmd.exe")
    assert created.code == 0, created
    try:
        portal.add_job("svc", "uninstall", {"service": "GuxUninstallProbe", "args": "/c exit 0",
                                            "msiName": "Gux Test Product"})
        portal.add_job("msi", "uninstall", {"msiName": "Gux'; Remove-Item C:\\ -Recurse; '%"})
        r, log = agent(wine, portal, tmp_path)
    finally:
        wine.sc("delete", "GuxUninstallProbe")
    assert r.code == 0, r
    got = results_by_id(portal)
    assert got["svc"] == {"status": "failed",
                          "result": {"error": "service not found: GuxUninstallProbe"}}
    assert got["msi"]["status"] == "succeeded"
    assert got["msi"]["result"] == {"output": ""}
    assert "vendor_ids" in got["msi"]


def test_self_update_replaces_the_console_agent(wine, portal, tmp_path):
    folder = wine.drive_c / "Self Update"
    folder.mkdir()
    try:
        exe = folder / "gux-agent.exe"
        previous = wine.exe("gux-agent").read_bytes()
        exe.write_bytes(previous)
        # A runnable build that differs from the running one.
        offered = previous + b"\0gux test build 0.1.12\0"
        portal.add_file("/files/gux-agent-0.1.12.exe", offered)
        portal.set_update("0.1.12", sha256(offered).upper(),
                          portal.https_url + "/files/gux-agent-0.1.12.exe")

        r, log = agent(wine, portal, tmp_path, exe=exe)
        assert r.code == 0, r
        assert r.out == "Updated \u2014 re-run the agent to use the new build.\n"
        assert log == ["enrolled as device dev-1", "updated to 0.1.12; restarting"]
        [download] = portal.requests_for("download")
        assert download.header("x-vercel-protection-bypass") == BYPASS
        assert download.header("Authorization") is None
        assert sorted(p.name for p in folder.iterdir()) == ["gux-agent.exe", "gux-agent.old"]
        assert exe.read_bytes() == offered
        assert (folder / "gux-agent.old").read_bytes() == previous

        # The new build's first start removes the previous one.
        portal.clear_update()
        r, log = agent(wine, portal, tmp_path, exe=exe)
        assert (r.code, r.out, log) == (0, "", []), r
        assert sorted(p.name for p in folder.iterdir()) == ["gux-agent.exe"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_runner_returns_when_the_program_ends_though_a_child_keeps_its_output(wine):
    # cmd starts ping detached but holding the output pipe (inherited handles),
    # prints a line and ends; ping stays for two minutes. The runner must come
    # back when cmd ends, not when the pipe's last holder does.
    def hexed(text):
        return text.encode().hex()

    inner = "%s --hex --detached %s %s %s & echo started" % (
        wine.win_path(wine.exe("run_program")), hexed("ping"), hexed("nowindow"),
        hexed("ping -n 120 127.0.0.1"))
    r = wine.run([wine.exe("run_program"), "--hex", hexed("cmd"), hexed("/c"), hexed(inner)],
                 timeout=90)
    assert r.code == 0, r
    res = json.loads(r.out)
    assert res["error"] == "" and res["output"].endswith("started"), res
