"""The MSI's lifecycle under msiexec: upgrades that move the running service to
the new build, a refused downgrade, removal while protected and after the
portal's removal, and the Add/Remove Programs entry of a command-line install.

The packages come from scripts/package (unsigned), built once for the module:
the release as it is, the same executable at a higher package version, and a
build that reports a higher agent version (GUX_AGENT_VERSION).
"""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from winehelp import wait_until

REPO = Path(__file__).resolve().parents[2]
DATA = ("ProgramData", "GuxAgent")
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\GuxAgent"
VERSION = "0.1.11"
NEXT_AGENT = "0.1.13"
# A stopped ThreatLocker service: a managed product, so protection holds.
PRODUCT = "ThreatLockerService"


def package(dist, **env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GUX_SIGN_")}
    env.update(env_extra)
    r = subprocess.run([str(REPO / "scripts" / "package"), str(dist)], capture_output=True,
                       text=True, timeout=900, env=env)
    assert r.returncode == 0, r
    return dist


@pytest.fixture(scope="module")
def packages(wine, tmp_path_factory):
    """name -> (the MSI's Windows path in the prefix, the packaged exe's bytes)."""
    base = tmp_path_factory.mktemp("packages")
    dists = {
        "release": package(base / "release"),
        "same-exe-0.1.12": package(base / "same", GUX_PACKAGE_VERSION="0.1.12"),
        "agent-" + NEXT_AGENT: package(base / "next", GUX_AGENT_VERSION=NEXT_AGENT),
    }
    folder = wine.drive_c / "msi"
    folder.mkdir(exist_ok=True)
    found = {}
    for name, dist in dists.items():
        target = folder / (name + ".msi")
        shutil.copyfile(dist / "gux-agent.msi", target)
        found[name] = (wine.win_path(target), (dist / "gux-agent.exe").read_bytes())
    yield found
    shutil.rmtree(folder, ignore_errors=True)


def data_dir(wine):
    return wine.drive_c.joinpath(*DATA)


def config(wine):
    return json.loads((data_dir(wine) / "config.json").read_text())


def service_state(wine):
    return wine.service_state()


def removal_policy(wine):
    try:
        return json.loads((data_dir(wine) / "removal.json").read_text())
    except (OSError, ValueError):
        return None


def msiexec(wine, *args):
    return wine.run(["msiexec", *args, "/qn"], timeout=300)


def checkins_reporting(portal, version, path_prefix=""):
    return [r for r in portal.requests_for("checkin")
            if r["path"].startswith(path_prefix + "/api/")
            and r.json().get("agent_version") == version]


@pytest.fixture
def deployed(wine, portal, packages):
    """The release deployed by msiexec, checking in under protection. Yields the
    package now installed, for the test to update; None once it is removed."""
    assert wine.sc("create", PRODUCT, "binPath=", r"C:\windows\system32\cmd.exe").code == 0
    portal.set_interval(1)
    portal.set_device_config(uninstallProtection=True)
    try:
        r = msiexec(wine, "/i", packages["release"][0], "PORTAL=" + portal.https_url + "/",
                    "TOKEN=gux_enr_msi", "BYPASS=bypass-msi")
        assert r.code == 0, r
        assert service_state(wine) == "RUNNING"
        wait_until(lambda: removal_policy(wine) == {"protection": True, "authorized": False}, 60,
                   "the protection to reach removal.json")
        installed = {"msi": packages["release"][0]}
        yield installed
    finally:
        wine.sc("stop", "GuxAgent")
        wine.sc("delete", "GuxAgent")
        wine.sc("delete", PRODUCT)
        # Only the installed one: Wine runs a package's actions even for a
        # removal of a product it does not have.
        if installed.get("msi"):
            msiexec(wine, "/x", installed["msi"])
        shutil.rmtree(data_dir(wine), ignore_errors=True)
        wine.reg_delete(UNINSTALL_KEY)


def test_command_line_install_has_its_own_add_remove_programs_entry(wine, portal):
    installed = data_dir(wine) / "gux-agent.exe"
    try:
        r = wine.run([wine.exe("gux-agent"), "install", "--portal", portal.https_url, "--token",
                      "gux_enr_arp"], timeout=90)
        assert r.code == 0, r
        values = {name: wine.reg_value(UNINSTALL_KEY, name)
                  for name in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                               "UninstallString", "InstallLocation", "NoModify", "NoRepair")}
        win_exe = wine.win_path(installed)
        assert values == {
            "DisplayName": "Gux Agent", "DisplayVersion": VERSION, "Publisher": "Gux",
            "DisplayIcon": win_exe, "UninstallString": '"%s" uninstall' % win_exe,
            "InstallLocation": wine.win_path(data_dir(wine)), "NoModify": "0x1",
            "NoRepair": "0x1"}

        # A stale version is put right when the service starts.
        assert wine.reg_add(UNINSTALL_KEY, "DisplayVersion", "0.0.1").code == 0
        assert wine.sc("stop", "GuxAgent").code == 0
        wait_until(lambda: service_state(wine) == "STOPPED", 60, "the service to stop")
        # Wine may refuse a start while the stopped process is still ending.
        wait_until(lambda: wine.sc("start", "GuxAgent").code == 0, 30, "the service to start")
        wait_until(lambda: wine.reg_value(UNINSTALL_KEY, "DisplayVersion") == VERSION, 30,
                   "the entry's version")

        r = wine.run([installed, "uninstall"], timeout=120)
        assert (r.code, r.out) == (0, "Gux Agent service uninstalled.\n"), r
        assert wine.reg_query(UNINSTALL_KEY).code != 0

        # Nothing left to remove: a clear word and success.
        r = wine.run([wine.exe("gux-agent"), "uninstall"], timeout=120)
        assert (r.code, r.out) == (0, "Gux Agent service is not installed; nothing left to "
                                      "remove.\n"), r
        assert not installed.exists()
    finally:
        wine.sc("stop", "GuxAgent")
        wine.sc("delete", "GuxAgent")
        wine.reg_delete(UNINSTALL_KEY)
        shutil.rmtree(data_dir(wine), ignore_errors=True)


# First: after Wine 8's major upgrades a product's removal may leave the
# shared component's file in Program Files.
def test_removal_after_the_portals_removal_succeeds_and_cleans_up(wine, portal, packages,
                                                                 deployed):
    package_exe = wine.drive_c / "Program Files" / "Gux Agent" / "gux-agent.exe"
    # The portal removes the agent; the package's removal then finds nothing
    # to remove and cleans up what that removal left behind.
    portal.add_job("bye", "remove-agent")
    wait_until(lambda: service_state(wine) is None, 60, "the portal's removal")
    assert (data_dir(wine) / "gux-agent.exe").exists()
    r = msiexec(wine, "/x", deployed["msi"])
    assert r.code == 0, r
    deployed["msi"] = None
    assert not package_exe.exists()
    for name in ("gux-agent.exe", "config.json", "state.json", "removal.json", "allow-uninstall"):
        assert not (data_dir(wine) / name).exists(), name


def test_upgrades_move_the_running_service_and_a_downgrade_is_refused(wine, portal, packages,
                                                                     deployed):
    installed = data_dir(wine) / "gux-agent.exe"
    first = {"portal": portal.https_url, "token": "gux_enr_msi", "bypass": "bypass-msi"}
    assert config(wine) == first
    enrollments = len(portal.requests_for("enroll"))

    # The same executable in a newer package, no properties: everything kept.
    r = msiexec(wine, "/i", packages["same-exe-0.1.12"][0])
    assert r.code == 0, r
    deployed["msi"] = packages["same-exe-0.1.12"][0]
    assert installed.read_bytes() == packages["same-exe-0.1.12"][1]
    assert config(wine) == first
    wait_until(lambda: service_state(wine) == "RUNNING", 30, "the service to run again")
    assert not (data_dir(wine) / "upgrading").exists()

    # A newer agent and a new portal address: the service runs the new build
    # against it, with its enrollment and the token and bypass kept.
    moved = portal.https_url + "/tenant-2"
    r = msiexec(wine, "/i", packages["agent-" + NEXT_AGENT][0], "PORTAL=" + moved)
    assert r.code == 0, r
    deployed["msi"] = packages["agent-" + NEXT_AGENT][0]
    assert installed.read_bytes() == packages["agent-" + NEXT_AGENT][1]
    assert config(wine) == {**first, "portal": moved}
    wait_until(lambda: checkins_reporting(portal, NEXT_AGENT, "/tenant-2"), 60,
               "a check-in from %s at the new address" % NEXT_AGENT)
    assert len(portal.requests_for("enroll")) == enrollments
    assert not (data_dir(wine) / "upgrading").exists()

    # An older package does not go over it.
    r = msiexec(wine, "/i", packages["release"][0])
    assert r.code != 0, r
    assert installed.read_bytes() == packages["agent-" + NEXT_AGENT][1]
    assert service_state(wine) == "RUNNING"
    # No entry of the agent's own next to the package's.
    assert wine.reg_query(UNINSTALL_KEY).code != 0


# Last of the package's tests: Wine 8 unregisters the product when a removal
# fails (its roll-back unpublishes it), which would confuse a later package.
def test_removal_while_protected_fails_and_leaves_the_agent_running(wine, portal, packages,
                                                                   deployed):
    r = msiexec(wine, "/x", deployed["msi"])
    assert r.code != 0, r
    assert service_state(wine) == "RUNNING"
    assert (wine.drive_c / "Program Files" / "Gux Agent" / "gux-agent.exe").exists()
    assert (data_dir(wine) / "config.json").exists()
