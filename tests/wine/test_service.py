"""The agent's whole life as the GuxAgent service under Wine's real service
manager, against the HTTPS portal double: installation, check-ins from the
service with its log in agent.log, the control requests and the restarter
that protection relies on, the removal gate, removal by hand and by the
portal's request.

Wine runs every process in one session, keeps no recovery actions and has no
`sc config`; the tests say where that shows."""

import hashlib
import json
import re
import shutil
import time

import pytest

import winehelp
from winehelp import log_messages, prefix_processes, read_or_none, wait_until

VERSION = "0.1.11"
TOKEN = "gux_enr_service-test"
SERVICE = "GuxAgent"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\GuxAgent"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
TL_KEY = r"HKLM\SOFTWARE\ThreatLocker"
REFUSAL = ("This machine is managed by Gux and still has protected software installed. Removal "
           "must be authorized in the Gux portal (Wardline \u2192 Gux Agent \u2192 Authorize "
           "removal). It is allowed automatically once no Gux-managed protection remains.")
CONTROL_STOP, CONTROL_INTERROGATE = 1, 4
FIGURES = winehelp.RUN_DIR / "service-figures.txt"


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------

def data_dir(wine):
    return wine.program_data / "GuxAgent"


def installed_exe(wine):
    return data_dir(wine) / "gux-agent.exe"


def agent_log(wine):
    try:
        return log_messages((data_dir(wine) / "agent.log").read_bytes().decode("utf-8"))
    except FileNotFoundError:
        return []


def service_state(wine):
    return wine.service_state()


def wait_state(wine, want, timeout=30):
    wait_until(lambda: service_state(wine) == want, timeout, "service state %s" % want)


def processes_with(wine, needle):
    """The command lines (words joined by blanks) of this prefix's processes that hold `needle`."""
    lines = (" ".join(w for w in argv if w) for _, argv in prefix_processes(wine))
    return [line for line in lines if needle in line]


def restarters(wine):
    return processes_with(wine, r"C:\windows\system32\sc.exe start " + SERVICE)


def control(wine, code):
    r = wine.run([wine.exe("svc_control"), SERVICE, str(code)], timeout=30)
    return r.code, r.out.strip()


def install(wine, portal, exe=None, env=None):
    return wine.run([exe or wine.exe("gux-agent"), "install", "-portal", portal.https_url + "/",
                     "-token", TOKEN], timeout=90, env=env)


def remove_everything(wine):
    """Takes the service, its autostart value and its data off the prefix, whatever state they are in."""
    if service_state(wine) not in (None, "STOPPED"):
        wine.sc("stop", SERVICE, timeout=30)
        try:
            wait_state(wine, "STOPPED", 30)
        except AssertionError:
            pass
    wine.sc("delete", SERVICE, timeout=30)
    # A restarter still waiting would find no service; let it end first.
    wait_until(lambda: not restarters(wine), 20, "restarters to end")
    wine.reg_delete(RUN_KEY, "GuxAgentTray")
    wine.reg_delete(TL_KEY)
    for path in sorted(data_dir(wine).glob("**/*"), reverse=True) if data_dir(wine).exists() else []:
        if path.is_dir():
            path.rmdir()
        else:
            path.unlink()


def reload_policy(wine, portal, **config):
    """Sets the device settings and waits until the running service has applied
    them: its loop stores the protection flag right before it writes removal.json."""
    portal.set_device_config(**config)
    removal = data_dir(wine) / "removal.json"
    removal.unlink(missing_ok=True)
    want = {"protection": config.get("uninstallProtection", False),
            "authorized": config.get("removalAuthorized", False)}
    wait_until(lambda: read_or_none(removal) and json.loads(removal.read_text()) == want, 30,
               "removal.json %s" % want)


def record_figure(text):
    FIGURES.parent.mkdir(parents=True, exist_ok=True)
    with open(FIGURES, "a") as f:
        f.write(text + "\n")
    print(text)


# --------------------------------------------------------------------------
# Fixtures
# --------------------------------------------------------------------------

@pytest.fixture
def clean(wine, portal):
    remove_everything(wine)
    portal.set_interval(2)
    try:
        yield
    finally:
        remove_everything(wine)


@pytest.fixture
def running(wine, portal, clean):
    """The service installed from the build and checking in."""
    r = install(wine, portal)
    assert (r.code, r.out) == (0, "Gux Agent service installed and started.\n"), r
    wait_state(wine, "RUNNING")
    portal.wait_for("checkin", count=1, timeout=30)
    return r


# --------------------------------------------------------------------------
# Installation
# --------------------------------------------------------------------------

def test_install_registers_starts_and_the_service_checks_in(wine, portal, running):
    assert running.err == ""
    # The files: a copy of the installing executable and the configuration.
    assert installed_exe(wine).read_bytes() == wine.exe("gux-agent").read_bytes()
    config = json.loads((data_dir(wine) / "config.json").read_text())
    assert config == {"portal": portal.https_url, "token": TOKEN, "bypass": ""}

    # The registration, as the service manager keeps it.
    exe_win = wine.win_path(installed_exe(wine))
    assert " " not in exe_win
    want = {"ImagePath": exe_win + " run", "DisplayName": "Gux Agent",
            "Description": "Gux managed endpoint agent", "Start": "0x2", "Type": "0x10",
            "ErrorControl": "0x0", "ObjectName": "LocalSystem"}
    assert {name: wine.reg_value(SERVICE_KEY, name) for name in want} == want
    assert wine.reg_value(RUN_KEY, "GuxAgentTray") == '"%s" tray' % exe_win

    # The service enrolls with the installed token and checks in; its log goes to agent.log.
    portal.wait_for("checkin", count=2, timeout=30)
    assert portal.requests_for("enroll")[0].bearer() == TOKEN
    assert all(req.bearer() == "cred-1" for req in portal.requests_for("checkin"))
    assert "enrolled as device dev-1" in wait_until(lambda: agent_log(wine), 10, "agent.log")
    assert json.loads((data_dir(wine) / "state.json").read_text())["deviceId"] == "dev-1"

    # Interrogate: the status is reported again and the service runs on.
    assert control(wine, CONTROL_INTERROGATE) == (0, "state=4 accepts=5")
    n = len(portal.requests_for("checkin"))
    portal.wait_for("checkin", count=n + 1, timeout=30)
    assert service_state(wine) == "RUNNING"
    assert restarters(wine) == []


def test_install_into_a_folder_with_a_blank_quotes_the_image_path(wine, portal, clean):
    # Only the installing process sees this ProgramData (Wine sets the variable
    # itself at process start, so cmd's `set` passes it on); the service runs
    # with the machine's, finds no configuration there and stops, logging why.
    data_dir(wine).mkdir(parents=True, exist_ok=True)
    agent = wine.win_path(wine.exe("gux-agent"))
    r = wine.run(["cmd", "/c", "set", r"ProgramData=C:\Gux Data", "&", agent, "install", "-portal",
                  portal.https_url, "-token", TOKEN], timeout=90)
    assert (r.code, r.out.strip()) == (0, "Gux Agent service installed and started."), r
    exe_win = r"C:\Gux Data\GuxAgent\gux-agent.exe"
    assert wine.reg_value(SERVICE_KEY, "ImagePath") == '"%s" run' % exe_win
    assert wine.reg_value(RUN_KEY, "GuxAgentTray") == '"%s" tray' % exe_win
    assert wine.unix_path(exe_win).read_bytes() == wine.exe("gux-agent").read_bytes()
    # The quoted command line started the service: its loop found no config.json.
    log = wait_until(lambda: [m for m in agent_log(wine) if m.startswith("agent loop exited: ")],
                     30, "the service's log line")
    assert log[0].startswith("agent loop exited: open C:\\ProgramData\\GuxAgent\\config.json: ")
    wait_state(wine, "STOPPED")
    assert restarters(wine) == []
    wait_until(lambda: not processes_with(wine, "Gux Data"), 20, "the service process to end")
    shutil.rmtree(wine.drive_c / "Gux Data")


def test_second_install_while_the_service_exists(wine, portal, running):
    exe = installed_exe(wine)
    exe_win = wine.win_path(exe)
    already = ['service "GuxAgent" already installed \u2014 run `gux-agent uninstall` first']
    # Running: the service is found before anything is written.
    r = install(wine, portal)
    assert r.code == 1 and r.out == "", r
    assert log_messages(r.err) == already

    # Stopped: the same; the executable and config.json stay as they are.
    assert wine.sc("stop", SERVICE).code == 0
    wait_state(wine, "STOPPED")
    wait_until(lambda: not processes_with(wine, exe_win), 20, "the service process to end")
    exe.write_bytes(b"MZ stale")
    r = wine.run([wine.exe("gux-agent"), "install", "-portal", portal.https_url, "-token",
                  "gux_enr_second"], timeout=90)
    assert r.code == 1 and r.out == "", r
    assert log_messages(r.err) == already
    assert exe.read_bytes() == b"MZ stale"
    assert json.loads((data_dir(wine) / "config.json").read_text())["token"] == TOKEN
    assert service_state(wine) == "STOPPED"

    # The installed copy cannot copy itself over itself; the file stays whole.
    # (Without the service, which would be found first.)
    shutil.copy(wine.exe("gux-agent"), exe)
    assert wine.sc("delete", SERVICE).code == 0
    before = exe.read_bytes()
    r = install(wine, portal, exe=exe)
    assert r.code == 1, r
    assert log_messages(r.err) == ["copy binary: copy %s to %s: source and destination are the "
                                   "same file" % (exe_win, exe_win)]
    assert exe.read_bytes() == before


# --------------------------------------------------------------------------
# Stop, Shutdown and the restarter
# --------------------------------------------------------------------------

# (control, protection, marker present, restarted)
WAYS_OUT = [
    ("stop-protected", CONTROL_STOP, True, False, True),
    ("stop-protected-marker", CONTROL_STOP, True, True, False),
    ("stop-unprotected", CONTROL_STOP, False, False, False),
]
# Shutdown is not here: the manager refuses to pass SERVICE_CONTROL_SHUTDOWN
# from a client (error 87, on Windows as under Wine), and Wine's own shutdown
# does not send it to services. The handler's table is checked natively.


def test_ways_out_and_the_restarter(wine, portal, running):
    marker = data_dir(wine) / "allow-uninstall"
    for name, code, protection, with_marker, restarted in WAYS_OUT:
        if service_state(wine) != "RUNNING":
            assert wine.sc("start", SERVICE).code == 0
            wait_state(wine, "RUNNING")
        reload_policy(wine, portal, uninstallProtection=protection)
        if with_marker:
            marker.write_text("1")
        log_before = len(agent_log(wine))

        start = time.monotonic()
        status, out = control(wine, code)
        assert status == 0, (name, status, out)
        wait_state(wine, "STOPPED")
        stopped = time.monotonic()
        # The restarter starts before the loop is told to stop, so by the time
        # the service says stopped it is there, waiting.
        assert bool(restarters(wine)) == restarted, name
        if restarted:
            wait_state(wine, "RUNNING", timeout=30)
            record_figure("restarter: service back %.1f s after the Stop request, %.1f s after "
                          "it was seen stopped" % (time.monotonic() - start,
                                                   time.monotonic() - stopped))
            wait_until(lambda: not restarters(wine), 20, "the restarter to end")
        else:
            assert service_state(wine) == "STOPPED", name
        assert not any(m.startswith("agent loop exited") for m in agent_log(wine)[log_before:])
        marker.unlink(missing_ok=True)


def test_an_applied_update_restarts_the_service_on_the_new_build(wine, portal, running):
    exe = installed_exe(wine)
    # Another build: the same program with bytes after its end, which Windows ignores.
    new_build = wine.exe("gux-agent").read_bytes() + b"\0gux-agent test build 0.1.12\0"
    portal.add_file("/files/gux-agent-0.1.12.exe", new_build)
    portal.set_update("0.1.12", hashlib.sha256(new_build).hexdigest(),
                      portal.https_url + "/files/gux-agent-0.1.12.exe")
    wait_until(lambda: "updated to 0.1.12; restarting" in agent_log(wine), 30, "the update")
    # The new build reports its own version as the old one; offer it only once.
    portal.clear_update()
    start = time.monotonic()

    wait_state(wine, "STOPPED")
    stopped = time.monotonic()
    assert restarters(wine), "no restarter after the update"
    wait_state(wine, "RUNNING", timeout=30)
    record_figure("update: service back %.1f s after the update was logged, %.1f s after it was "
                  "seen stopped" % (time.monotonic() - start, time.monotonic() - stopped))
    assert exe.read_bytes() == new_build
    # The new process cleans up the previous build and checks in again.
    wait_until(lambda: not (data_dir(wine) / "gux-agent.old").exists(), 30, "gux-agent.old to go")
    n = len(portal.requests_for("checkin"))
    portal.wait_for("checkin", count=n + 1, timeout=30)
    assert not any(m.startswith("agent loop exited") for m in agent_log(wine))
    assert service_state(wine) == "RUNNING"


# --------------------------------------------------------------------------
# Removal
# --------------------------------------------------------------------------

UNINSTALL_LOG = ["uninstall: begin (v%s)" % VERSION,
                 # Wine's sc has no "config": the disable fails and is logged.
                 "uninstall: sc config disable: exit status 1 ()",
                 "uninstall: stopped=true",
                 "uninstall: service deleted",
                 "uninstall: done"]


def assert_removed(wine, log_before):
    assert service_state(wine) is None
    assert wine.reg_query(SERVICE_KEY).code != 0
    assert wine.reg_value(RUN_KEY, "GuxAgentTray") is None
    names = sorted(p.name for p in data_dir(wine).iterdir())
    assert names == ["agent.log", "gux-agent.exe", "removal.json", "tray.json"], names
    assert (data_dir(wine) / "tray.json").read_text() == '{"trayVisible":false,"version":"%s"}' % VERSION
    assert agent_log(wine)[log_before:][-len(UNINSTALL_LOG):] == UNINSTALL_LOG
    assert restarters(wine) == []


def test_uninstall_is_gated_by_protection_products_and_the_portal(wine, portal, running):
    reload_policy(wine, portal, uninstallProtection=True)
    # A ThreatLocker agent on the machine: its ComputerId value.
    assert wine.reg_add(TL_KEY, "ComputerId", "tl-wine-0001").code == 0
    exe = installed_exe(wine)

    r = wine.run([exe, "uninstall"], timeout=120)
    assert (r.code, r.out, r.err) == (1, "", "Refusing to uninstall: " + REFUSAL + "\n"), r
    assert service_state(wine) == "RUNNING"
    for name in ("config.json", "state.json"):
        assert (data_dir(wine) / name).exists()
    assert not (data_dir(wine) / "allow-uninstall").exists()
    assert wine.reg_value(RUN_KEY, "GuxAgentTray") is not None

    reload_policy(wine, portal, uninstallProtection=True, removalAuthorized=True)
    log_before = len(agent_log(wine))
    r = wine.run([exe, "uninstall"], timeout=120)
    assert (r.code, r.out) == (0, "Gux Agent service uninstalled.\n"), r
    assert log_messages(r.err) == ["removal allowed: removal authorized in the portal"]
    assert_removed(wine, log_before)


def test_uninstall_without_protection_and_without_a_service(wine, portal, running):
    log_before = len(agent_log(wine))
    r = wine.run([installed_exe(wine), "uninstall"], timeout=120)
    assert (r.code, r.out) == (0, "Gux Agent service uninstalled.\n"), r
    assert log_messages(r.err) == ["removal allowed: uninstall protection is off"]
    assert_removed(wine, log_before)

    # Again, now that there is no service: nothing to remove, so success, and
    # what the removal left is cleaned up.
    (data_dir(wine) / "allow-uninstall").write_text("1")
    r = wine.run([installed_exe(wine), "uninstall"], timeout=120)
    assert (r.code, r.out) == (0, "Gux Agent service is not installed; nothing left to "
                                  "remove.\n"), r
    assert not (data_dir(wine) / "allow-uninstall").exists()


def test_remove_agent_job_removes_the_service_through_the_helper(wine, portal, running):
    reload_policy(wine, portal, uninstallProtection=True)
    log_before = len(agent_log(wine))
    portal.add_job("bye", "remove-agent")
    result = portal.wait_for("result", count=1, timeout=30)[0]
    assert result.json() == {"result": {"status": "removing"}, "status": "succeeded"}
    wait_until(lambda: "uninstall: done" in agent_log(wine), 60, "the helper's removal")
    log = agent_log(wine)[log_before:]
    assert "remove-agent: portal requested removal; disabling protection and self-removing" in log
    assert any(re.fullmatch(r"remove-agent: spawned self-removal helper \(pid \d+\)", m)
               for m in log)
    assert_removed(wine, log_before)
