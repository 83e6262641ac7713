"""Install and uninstall jobs under Wine with the limits and codes that keep a
job from holding the agent for good: an installer that hangs is ended with
what it started at the job's time limit, restart codes count as success, and
MSI products are found by name through the Windows Installer API and removed
with msiexec. The jobs run through the run_job tool, which sets the limit in
seconds."""

import hashlib
import json
import shutil
import subprocess

import pytest

from winehelp import prefix_processes, wait_until

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run_job(wine, kind, seconds, payload, timeout=120):
    r = wine.run([wine.exe("run_job"), kind, str(seconds), json.dumps(payload).encode().hex()],
                 timeout=timeout)
    assert r.code == 0, r
    return json.loads(r.out)


def install_payload(portal, name, data, args=""):
    portal.add_file("/files/" + name, data)
    return {"installer_url": portal.https_url + "/files/" + name,
            "installer_sha256": sha256(data), "silent_args": args}


def job_processes(wine):
    """This prefix's processes that run a downloaded installer."""
    return [argv for _, argv in prefix_processes(wine)
            if any("gux-installer-" in word for word in argv)]


def test_a_hung_installer_and_its_child_are_ended_at_the_limit(wine, portal):
    payload = install_payload(portal, "hangs.exe", wine.exe("hang_tree").read_bytes())
    got = run_job(wine, "install", 3, payload)
    assert got["error"] == "installer: timed out after 3s", got
    document = got["document"]
    assert document["exitError"] == "timed out after 3s"
    assert document["sha256"] == payload["installer_sha256"]
    # What it wrote before the limit is kept: both processes had started.
    lines = document["output"].splitlines()
    assert lines[0].startswith("started child ") and lines.count("hanging") == 2, document
    wait_until(lambda: not job_processes(wine), 10, "the installer and its child to be gone")
    assert not list((wine.program_data / "GuxAgent").glob("gux-install*"))


@pytest.mark.parametrize("code", [3010, 1641])
def test_restart_codes_succeed_and_say_a_restart_is_needed(wine, portal, code):
    stub = wine.exe("installer_stub").read_bytes()
    got = run_job(wine, "install", 60, install_payload(portal, "setup.exe", stub,
                                                       "/exit=%d" % code))
    assert got == {"error": None,
                   "document": {"sha256": sha256(stub), "output": "args:1 [/exit=%d]" % code,
                                "rebootRequired": True}}


def test_other_codes_still_fail_without_a_restart_flag(wine, portal):
    stub = wine.exe("installer_stub").read_bytes()
    got = run_job(wine, "install", 60, install_payload(portal, "setup.exe", stub, "/exit=3011"))
    assert got == {"error": "installer: exit status 3011",
                   "document": {"sha256": sha256(stub), "output": "args:1 [/exit=3011]",
                                "exitError": "exit status 3011"}}


# Two packages that differ in name, upgrade code and component.
PACKAGES = {
    "Gux Limits Alpha": ("0c0a6f57-7a35-4f0e-9a0e-3f1d7a1b2c01",
                         "5d7e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a01"),
    "Gux Limits Beta": ("0c0a6f57-7a35-4f0e-9a0e-3f1d7a1b2c02",
                        "5d7e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a02"),
}


@pytest.fixture(scope="module")
def packages(tmp_path_factory, wine):
    """The two packages, built by wixl, as Windows paths inside the prefix."""
    if not shutil.which("wixl"):
        pytest.fail("wixl is missing: run scripts/setup")
    work = tmp_path_factory.mktemp("named-msi")
    shutil.copy(__file__.rsplit("/", 1)[0] + "/data/named_product.wxs", work / "product.wxs")
    (work / "readme.txt").write_text("installed for the uninstall test\n")
    target = wine.drive_c / "gux-limits-msi"
    target.mkdir(exist_ok=True)
    paths = {}
    for i, (name, (upgrade, component)) in enumerate(PACKAGES.items()):
        out = "p%d.msi" % i
        subprocess.run(["wixl", "-a", "x64", "-D", "Name=" + name, "-D", "UpgradeCode=" + upgrade,
                        "-D", "ComponentGuid=" + component, "-o", out, "product.wxs"], cwd=work,
                       check=True, timeout=120, capture_output=True)
        shutil.copy(work / out, target / out)
        paths[name] = wine.win_path(target / out)
    return paths


def installed_names(wine):
    """The DisplayName values under the machine's Uninstall key."""
    r = wine.reg_query(UNINSTALL_KEY, recurse=True)
    return sorted(line.split("REG_SZ", 1)[1].strip() for line in r.out.splitlines()
                  if line.strip().startswith("DisplayName") and "REG_SZ" in line)


def readme(wine, name):
    return wine.drive_c / "Program Files" / name / "readme.txt"


def test_msi_products_are_removed_by_the_start_of_their_name(wine, packages):
    for name, path in packages.items():
        r = wine.run(["msiexec", "/i", path, "/qn"], timeout=180)
        assert r.code == 0, r
        assert readme(wine, name).exists()
    assert [n for n in installed_names(wine) if n.startswith("Gux Limits")] == sorted(PACKAGES)

    try:
        # Nothing by that name: nothing is run, and the job succeeds.
        assert run_job(wine, "uninstall", 120, {"msiName": "Gux Limits Gamma"}) == {
            "error": None, "document": {"output": ""}}
        # LIKE's wildcards are plain text: as wildcards they would take both.
        assert run_job(wine, "uninstall", 120, {"msiName": "Gux Limits_%"}) == {
            "error": None, "document": {"output": ""}}
        assert [n for n in installed_names(wine) if n.startswith("Gux Limits")] == sorted(PACKAGES)
        # The start of a name, in another case.
        got = run_job(wine, "uninstall", 120, {"msiName": "gux limits al"}, timeout=300)
        assert got == {"error": None, "document": {"output": ""}}, got
        assert [n for n in installed_names(wine) if n.startswith("Gux Limits")] == [
            "Gux Limits Beta"]
        assert not readme(wine, "Gux Limits Alpha").exists()
        assert readme(wine, "Gux Limits Beta").exists()
    finally:
        for path in packages.values():
            wine.run(["msiexec", "/x", path, "/qn"], timeout=180)


def test_the_agent_loads_msi_dll_only_when_it_needs_it(wine):
    # Delay-loaded, like the other system DLLs that are not KnownDLLs: the
    # import table the loader reads at start names no msi.dll.
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    r = subprocess.run([objdump, "-p", str(wine.exe("gux-agent"))], capture_output=True, text=True,
                       check=True, timeout=60)
    imports = [line.split(":", 1)[1].strip().lower() for line in r.stdout.splitlines()
               if line.strip().startswith("DLL Name:")]
    assert imports and "msi.dll" not in imports, imports
