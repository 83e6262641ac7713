"""`gux-agent doctor` on an installed agent under Wine's real service manager,
against the HTTPS portal double: every check as it reads a running service,
then the same with the service stopped. The way to the portal when it is
down, untrusted or behind a proxy is in test_doctor_network.py.

What Wine cannot show, and what the checks report there instead:
- recovery actions: Wine stores none and cannot read them back (error 124),
  so "recovery" is a WARN saying they cannot be read back;
- the web runtime: none is installed in the prefix, so a WARN;
- the signature: the test build is not signed, so a WARN (no signer pin);
- the data directory's owner: Wine reads every file back as owned by the
  Unix user's account (S-1-5-21-0-0-0-1000), whatever owner it was created
  with, so "data directory" FAILs there and the run ends with status 1. On
  Windows the installation makes it owned by Administrators;
- an interactive session: Wine lists none as active, so a WARN."""

import json
import time

from test_service import SERVICE, clean, data_dir, install, remove_everything, running, \
    wait_state  # noqa: F401 (fixtures)

LOCAL_CHECKS = ["installed build", "signature", "service", "service config", "recovery",
                "data directory", "records", "event log source"]
NETWORK_CHECKS = ["proxy", "name resolution", "connection", "tls", "certificate",
                  "portal answer", "clock"]
LATER_CHECKS = ["enrollment", "web runtime", "session", "removal protection", "disk", "windows"]


def doctor(wine, *args):
    started = time.monotonic()
    r = wine.run([wine.exe("gux-agent"), "doctor", *args], timeout=90)
    return r, time.monotonic() - started


def verdicts(report):
    return {c["name"]: (c["result"], c["reason"]) for c in report["checks"]}


def doctor_requests(portal):
    """What the doctor sent: the service's own requests are POSTs."""
    return [r for r in portal.requests() if r["method"] != "POST"]


def test_doctor_on_a_running_agent(wine, portal, running):
    r, _ = doctor(wine, "-json")
    report = json.loads(r.out)
    failed = [c for c in report["checks"] if c["result"] == "FAIL"]
    # Wine's owner (see above) is the one failure.
    assert failed == [{"name": "data directory", "result": "FAIL",
                       "reason": "owned by S-1-5-21-0-0-0-1000"}], r.out
    assert r.code == 1 and report["failed"] == 1
    assert [c["name"] for c in report["checks"]] == LOCAL_CHECKS + NETWORK_CHECKS + LATER_CHECKS
    got = verdicts(report)
    exe = wine.win_path(data_dir(wine) / "gux-agent.exe")
    assert got["installed build"] == ("PASS", "0.1.11 (%s)" % exe)
    assert got["service"] == ("PASS", "GuxAgent is running")
    assert got["service config"] == ("PASS", "automatic, LocalSystem, %s run" % exe)
    assert got["recovery"][0] == "WARN" and "cannot be read back" in got["recovery"][1]
    assert got["records"] == ("PASS", "config.json, state.json, removal.json present and readable")
    assert got["event log source"] == ("PASS", "registered, " + exe)
    assert got["enrollment"] == ("PASS", "a device id and a credential are present")
    assert got["signature"][0] == "WARN"
    assert got["web runtime"][0] == "WARN"
    assert got["disk"][0] == "PASS"
    assert got["windows"][0] == "PASS"
    assert got["removal protection"][0] == "PASS"
    for name in NETWORK_CHECKS:
        assert got[name][0] in ("PASS", "WARN"), (name, got[name])
    assert got["connection"][0] == got["portal answer"][0] == "PASS"
    assert got["certificate"][0] == "PASS"
    assert report["elevated"] is True  # every Wine process is elevated

    # The text report says the same, a line each.
    text, _ = doctor(wine)
    assert text.code == 1, text
    lines = text.out.replace("\r\n", "\n").splitlines()
    assert len(lines) == len(report["checks"]) + 1
    assert lines[2].startswith("PASS  service ")
    assert lines[-1] == "1 failed, %d warnings" % report["warnings"]

    # It changed nothing on the portal: one GET a run, no credential, no secret.
    asked = doctor_requests(portal)
    assert [(q["method"], q["path"]) for q in asked] == [("GET", "/api/agent/checkin")] * 2
    for q in asked:
        assert q.header("Authorization") is None
        assert q.header("x-vercel-protection-bypass") is None


def test_doctor_as_a_standard_user(wine, portal, running):
    # A standard process of the same user. Wine enforces no access lists, so
    # it still reads every fact: only the report's own account shows the
    # difference. That a fact it cannot read is a WARN naming administrator
    # rights is checked natively.
    r = wine.run([wine.exe("run_limited"), wine.win_path(wine.exe("gux-agent")), "doctor",
                  "-json"], timeout=90)
    report = json.loads(r.out)
    assert report["elevated"] is False
    assert verdicts(report)["service"] == ("PASS", "GuxAgent is running")


def test_doctor_with_the_service_stopped(wine, portal, running):
    wine.sc("stop", SERVICE, timeout=30)
    wait_state(wine, "STOPPED")
    before = sorted(p.name for p in data_dir(wine).iterdir())
    r, _ = doctor(wine, "-json")
    assert r.code == 1, r
    got = verdicts(json.loads(r.out))
    assert got["service"] == ("FAIL", "GuxAgent is stopped")
    assert got["service config"][0] == "PASS"
    # Nothing written into the data directory, and the service left stopped.
    assert sorted(p.name for p in data_dir(wine).iterdir()) == before
    assert wine.service_state() == "STOPPED"


def test_doctor_without_an_agent(wine, portal, clean):
    r, _ = doctor(wine)
    assert r.code == 1, r
    out = r.out.replace("\r\n", "\n")
    assert "FAIL  installed build   gux-agent.exe missing\n" in out
    assert "FAIL  service           GuxAgent is not registered\n" in out
    assert "WARN  service config    not checked: no service\n" in out
