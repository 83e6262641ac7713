"""The command line an administrator explores at a console: every command's
usage on request without acting, the overview, the install refusals, and
`status` against the real service manager."""

import json
import shutil

import pytest

from winehelp import wait_until

VERSION = "0.1.11"
TOKEN = "gux_enr_cli-test"
SERVICE = "GuxAgent"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
DATA = r"C:\ProgramData\GuxAgent"

# The console test needs a display for its console windows, and Wine's desktop
# takes the display of the first program of the session: so every test has one.
pytestmark = pytest.mark.usefixtures("display")


def data_dir(wine):
    return wine.program_data / "GuxAgent"


def service_state(wine):
    return wine.service_state()


def remove_service(wine):
    if service_state(wine) not in (None, "STOPPED"):
        wine.sc("stop", SERVICE, timeout=30)
        wait_until(lambda: service_state(wine) == "STOPPED", 30, "the service to stop")
    wine.sc("delete", SERVICE, timeout=30)
    wine.reg_delete(RUN_KEY, "GuxAgentTray")
    shutil.rmtree(data_dir(wine), ignore_errors=True)


@pytest.fixture
def clean(wine):
    remove_service(wine)
    try:
        yield
    finally:
        remove_service(wine)


COMMANDS = ["version", "run", "tray", "install", "uninstall", "status", "__installui", "__card",
            "__removeself", "__watchupdate"]

# (arguments, exit status, texts standard output holds, texts standard error holds)
CASES = [
    (["help"], 0, ["  %s " % c for c in COMMANDS + ["help"]] +
     ["  -portal string", "GUX_PORTAL ", "GUX_TOKEN ", "GUX_VERCEL_BYPASS ",
      "data directory     %s\n" % DATA, DATA + r"\agent.log"], []),
    (["/?"], 0, ["Commands:\n", "GUX_VERCEL_BYPASS "], []),
    (["-?"], 0, ["Commands:\n", "GUX_VERCEL_BYPASS "], []),
    (["help", "uninstall"], 0, ["Usage: gux-agent uninstall\n"], []),
    (["install", "/?"], 0, ["Usage: gux-agent install -portal URL", "  -token string"], []),
    (["uninstall", "-h"], 0, ["Usage: gux-agent uninstall\n"], []),
    (["__removeself", "/?"], 0, ["Usage: gux-agent __removeself\n"], []),
    (["-v", "-?"], 0, ["Usage: gux-agent version\n"], []),
    # Existing console-option behaviour: the option set's own usage, on standard error.
    (["-h"], 0, [], ["Usage of ", "-portal string"]),
    (["-bogus"], 2, [], ["option provided but not defined: -bogus"]),
    (["status"], 3, ["service:        not installed (GuxAgent)\n",
                     "portal:         unknown (config.json missing)\n",
                     "data directory: %s\n" % DATA, "log:            %s\\agent.log\n" % DATA], []),
    (["uninstall", "now"], 2, [], ['uninstall: unexpected argument "now"']),
    (["install", "-portal", "http://portal.example.com", "-token", TOKEN], 1, [],
     ['install: portal "http://portal.example.com": not an https:// URL']),
    (["install", "-portal", "https://portal.example.com"], 1, [],
     ["install: --token is required for a first installation"]),
    (["install", "-token", TOKEN], 1, [], ["install: --portal is required"]),
] + [([c, "--help"], 0, ["Usage: gux-agent %s" % c], []) for c in COMMANDS]


def test_command_line_table(wine, clean):
    exe = wine.exe("gux-agent")
    for args, code, out_has, err_has in CASES:
        r = wine.run([exe, *args], timeout=60)
        assert r.code == code, r
        for text in out_has:
            assert text in r.out, (text, r)
        for text in err_has:
            assert text in r.err, (text, r)
        if code == 0 and not err_has:
            assert r.err == "", r
    # Nothing above installed or wrote anything.
    assert service_state(wine) is None
    assert not data_dir(wine).exists()


def status(wine):
    return wine.run([wine.exe("gux-agent"), "status"], timeout=60)


def test_status_of_the_running_and_the_stopped_service(wine, portal, clean):
    portal.set_interval(2)
    r = wine.run([wine.exe("gux-agent"), "install", "-portal", portal.https_url, "-token", TOKEN],
                 timeout=90)
    assert (r.code, r.out) == (0, "Gux Agent service installed and started.\n"), r
    wait_until(lambda: service_state(wine) == "RUNNING", 30, "the service to run")
    portal.wait_for("checkin", count=1, timeout=30)
    wait_until(lambda: (data_dir(wine) / "removal.json").exists(), 30, "removal.json")

    r = status(wine)
    assert r.code == 0, r
    origin = portal.https_url.rstrip("/")
    for want in ["service:        running (GuxAgent)\n",
                 "installed build: %s (%s\\gux-agent.exe)\n" % (VERSION, DATA),
                 "portal:         %s\n" % origin, "device id:      dev-1\n",
                 "protection:     off, removal not authorized in the portal\n",
                 "uninstall:      allowed (uninstall protection is off)\n",
                 "last log lines:\n"]:
        assert want in r.out, (want, r.out)
    assert "enrolled as device dev-1" in r.out
    for secret in [TOKEN, "cred-1"]:
        assert secret not in r.out + r.err
    assert json.loads((data_dir(wine) / "config.json").read_text())["token"] == TOKEN

    assert wine.sc("stop", SERVICE).code == 0
    wait_until(lambda: service_state(wine) == "STOPPED", 30, "the service to stop")
    r = status(wine)
    assert r.code == 3, r
    assert "service:        stopped (GuxAgent)\n" in r.out, r


def console_facts(wine, tmp_name, *through):
    """What console_facts (hideConsoleWindow's own facts and decision) saw when
    started in a new console by `start /wait`, directly or through `through`."""
    out = wine.drive_c / tmp_name
    out.unlink(missing_ok=True)
    tool = wine.win_path(wine.exe("console_facts"))
    if through:
        argv = ["start", "/wait", *through, "%s %s" % (tool, wine.win_path(out))]
    else:
        argv = ["start", "/wait", tool, wine.win_path(out)]
    r = wine.run(argv, timeout=60)
    assert r.code == 0, r
    return json.loads(out.read_text())


def test_console_window_hidden_only_when_the_process_owns_it(wine):
    # A console of its own, as a double-click from Explorer gives: Wine names
    # its console host as the window's owner, so only the process list tells.
    own = console_facts(wine, "console-own.json")
    assert own["hasWindow"] and own["processCount"] == 1 and own["owns"], own
    assert own["windowOwnerPid"] != own["ownPid"], own
    # Started from an administrator's cmd: the window is cmd's and stays.
    shared = console_facts(wine, "console-cmd.json", "cmd", "/c")
    assert shared["hasWindow"] and shared["processCount"] == 2 and not shared["owns"], shared
