"""The agent's events in the Windows Application log under Wine: the source
registered at installation and removed with the agent, the service's start,
a refused uninstall and a failed install with their reasons, and a service
whose loop fails stopping with a service-specific exit code.

Wine's ReportEventW keeps nothing; it writes each event's string on the
`eventlog` debug channel (errors as err:, warnings as warn:, the rest as
trace:). Console runs get WINEDEBUG in their own environment. For the
service the module sets it in the user environment, which the service manager
hands to its services, and restarts the wineserver so that the manager's
standard error, which its services inherit, goes to a file the tests read."""

import re

import pytest

from winehelp import log_messages, read_or_none, wait_until

VERSION = "0.1.11"
TOKEN = "gux_enr_eventlog-secret-token"
BYPASS = "eventlog-secret-bypass"
SERVICE = "GuxAgent"
SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\GuxAgent"
ENV_KEY = r"HKCU\Environment"
TL_KEY = r"HKLM\SOFTWARE\ThreatLocker"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
REFUSAL = ("This machine is managed by Gux and still has protected software installed. Removal "
           "must be authorized in the Gux portal (Wardline \u2192 Gux Agent \u2192 Authorize "
           "removal). It is allowed automatically once no Gux-managed protection remains.")
EVENT_LINE = re.compile(r'^[0-9a-f]+:(err|warn|trace):eventlog:ReportEventW L"(.*)"(?:\.\.\.)?$')
# For console runs; services take it from the user environment.
EVENTS = {"WINEDEBUG": "-all,+eventlog"}
WINE_DEBUG_LINE = re.compile(r"^[0-9a-f]+:\w+:\w+:")


def events(text):
    """(level, string) of each event in Wine debug output. Wine quotes the
    string as a C literal, characters outside ASCII as \\xHHHH, and cuts long
    ones short ("..." after the quote)."""
    matches = (EVENT_LINE.match(line) for line in text.replace("\r", "").splitlines())
    return [(m.group(1), m.group(2)) for m in matches if m]


def data_dir(wine):
    return wine.program_data / "GuxAgent"


def agent_log(wine):
    text = read_or_none(data_dir(wine) / "agent.log")
    return log_messages(text) if text else []


def sc_query(wine):
    r = wine.sc("query", SERVICE, timeout=30)
    return r.out if r.code == 0 else None


def service_state(wine):
    out = sc_query(wine)
    m = re.search(r"STATE\s+:\s+\d+\s+(\w+)", out or "")
    return m.group(1) if m else None


def wait_state(wine, want, timeout=30):
    wait_until(lambda: service_state(wine) == want, timeout, "service state %s" % want)


def console_lines(result):
    """The standard error lines of a run that are not Wine's debug output."""
    return [line for line in result.err.splitlines() if not WINE_DEBUG_LINE.match(line)]


def remove_everything(wine):
    if service_state(wine) not in (None, "STOPPED"):
        wine.sc("stop", SERVICE, timeout=30)
        try:
            wait_state(wine, "STOPPED")
        except AssertionError:
            pass
    wine.sc("delete", SERVICE, timeout=30)
    for key in (TL_KEY, SOURCE_KEY):
        wine.reg_delete(key)
    wine.reg_delete(RUN_KEY, "GuxAgentTray")
    if data_dir(wine).exists():
        for path in sorted(data_dir(wine).glob("**/*"), reverse=True):
            path.rmdir() if path.is_dir() else path.unlink()


def restart_wineserver(wine):
    """A new server and service manager; the manager's standard error (and so
    its services') goes to the returned file."""
    wine.wineserver("-k")
    wine.wineserver("-w")
    r = wine.wineserver("-p")
    assert r.code == 0, r
    first = wine.spawn(["cmd", "/c", "echo", "first"])
    first.wait(60)
    return first.err_path


class ServiceOutput:
    """The standard error the service manager's processes share."""

    def __init__(self, path):
        self.path = path

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self):
        return events(self.text())

    def wait_for(self, level, prefix, timeout=30):
        return wait_until(lambda: [e for e in self.events() if e[0] == level and
                                   e[1].startswith(prefix)], timeout,
                          "event %s %r in %s" % (level, prefix, self.path))


@pytest.fixture(scope="module")
def service_output(wine):
    assert wine.reg_add(ENV_KEY, "WINEDEBUG", EVENTS["WINEDEBUG"]).code == 0
    try:
        yield ServiceOutput(restart_wineserver(wine))
    finally:
        remove_everything(wine)
        wine.reg_delete(ENV_KEY, "WINEDEBUG")
        restart_wineserver(wine)


@pytest.fixture
def installed(wine, portal, service_output):
    """The service installed with an enrollment token and an access secret
    while the portal keeps uninstall protection on, checking in."""
    remove_everything(wine)
    portal.set_interval(2)
    portal.set_device_config(uninstallProtection=True)
    r = wine.run([wine.exe("gux-agent"), "install", "-portal", portal.https_url, "-token", TOKEN,
                  "-bypass", BYPASS], timeout=90)
    assert (r.code, r.out) == (0, "Gux Agent service installed and started.\n"), r
    wait_state(wine, "RUNNING")
    removal = data_dir(wine) / "removal.json"
    wait_until(lambda: read_or_none(removal) == '{"protection":true,"authorized":false}', 30,
               "the first check-in's removal.json")
    try:
        yield r
    finally:
        remove_everything(wine)
        text = service_output.text()
        assert TOKEN not in text and BYPASS not in text


def test_source_start_refusals_and_removal(wine, portal, installed, service_output):
    exe = data_dir(wine) / "gux-agent.exe"
    # The source, with the installed executable's message table.
    assert wine.reg_value(SOURCE_KEY, "EventMessageFile") == wine.win_path(exe)
    assert wine.reg_value(SOURCE_KEY, "TypesSupported") == "0x7"

    # The service's start: version and portal, never the token or the secret.
    origin = portal.https_url.rstrip("/")
    service_output.wait_for("trace", "service: started v%s, portal %s" % (VERSION, origin))

    # A refused uninstall: the console as before, the reason in agent.log and an event.
    assert wine.reg_add(TL_KEY, "ComputerId", "tl-wine-0001").code == 0
    r = wine.run([exe, "uninstall"], timeout=120, env=EVENTS)
    assert (r.code, r.out) == (1, ""), r
    assert console_lines(r) == ["Refusing to uninstall: " + REFUSAL], r
    assert agent_log(wine)[-1] == "uninstall: refused: " + REFUSAL
    [(level, text)] = events(r.err)
    assert level == "warn" and text.startswith("uninstall: refused: This machine is managed"), r
    assert service_state(wine) == "RUNNING"

    # A failed install: its console line, the same reason in agent.log and an event.
    r = wine.run([wine.exe("gux-agent"), "install", "-portal", portal.https_url, "-token", TOKEN,
                  "-bypass", BYPASS], timeout=90, env=EVENTS)
    already = 'service "GuxAgent" already installed \u2014 run `gux-agent uninstall` first'
    assert (r.code, r.out) == (1, ""), r
    assert log_messages("\n".join(console_lines(r))) == [already]
    assert agent_log(wine)[-1] == "install: " + already
    [(level, text)] = events(r.err)
    assert level == "err" and text.startswith('install: service \\"GuxAgent\\" already'), r

    # Removal authorized: the uninstall goes through and takes the source with it.
    portal.set_device_config(uninstallProtection=True, removalAuthorized=True)
    removal = data_dir(wine) / "removal.json"
    wait_until(lambda: read_or_none(removal) == '{"protection":true,"authorized":true}', 30,
               "removal authorized")
    r = wine.run([exe, "uninstall"], timeout=120, env=EVENTS)
    assert (r.code, r.out) == (0, "Gux Agent service uninstalled.\n"), r
    assert events(r.err) == []
    assert wine.reg_query(SOURCE_KEY).code == 1
    for output in (r.err, service_output.text()):
        assert TOKEN not in output and BYPASS not in output


def test_a_failed_loop_stops_the_service_with_its_exit_code(wine, portal, installed,
                                                            service_output):
    before = len(service_output.events())
    # The running loop has read config.json; the next start will not find it.
    (data_dir(wine) / "config.json").unlink()
    assert wine.sc("stop", SERVICE).code == 0
    # Stopped under protection: an event, and the restarter starts it again...
    service_output.wait_for("warn", "service: stopped while uninstall protection is on")
    # ...where the loop fails at once, and the service stops with its own exit code.
    service_output.wait_for("err", "agent loop exited: open ")
    wait_state(wine, "STOPPED")
    out = sc_query(wine)
    assert re.search(r"WIN32_EXIT_CODE\s+:\s+1066\s", out), out
    assert re.search(r"SERVICE_EXIT_CODE\s+:\s+1\s", out), out
    new = service_output.events()[before:]
    assert ("trace", "service: started v%s" % VERSION) in new, new
