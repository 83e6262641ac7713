"""The console agent against the portal double over HTTPS: enrollment and
check-in, the files it leaves beside its state, a credential the portal
revokes, job dispatch and results, the check-in loop, a failing enrollment and
the bypass header."""

import json
import os
import re
import shutil
import signal
import time

import pytest
from winehelp import log_messages, prefix_processes, read_or_none, wait_until

VERSION = "0.1.11"
TOKEN = "gux_enr_wine-test"
BYPASS_HEADER = "x-vercel-protection-bypass"


def agent(wine, portal, cwd, *args, env=None, exe=None, timeout=60):
    """One -once run of the console agent in `cwd`; returns (result, log messages)."""
    r = wine.run([exe or wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN,
                  "-once", *args], timeout=timeout, cwd=cwd, env=env)
    return r, log_messages(r.err)


def routes(portal):
    return [req["route"] for req in portal.requests()]


def body_text(obj):
    """The agent's request body: compact JSON and a newline."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n"


def state_text(device_id, credential, interval):
    return ('{\n  "deviceId": %s,\n  "credential": %s,\n  "intervalSec": %d\n}'
            % (json.dumps(device_id), json.dumps(credential), interval))


def tray_text(visible):
    return '{"trayVisible":%s,"version":"%s"}' % (json.dumps(visible), VERSION)


def removal_text(protection, authorized):
    return '{"protection":%s,"authorized":%s}' % (json.dumps(protection), json.dumps(authorized))


@pytest.fixture(scope="module")
def host_facts(wine):
    """What Windows itself reports about the host, for the enrollment to match."""
    ver = wine.run(["cmd", "/c", "ver"], check=True).out.strip()
    name = wine.run(["hostname"], check=True).out.strip()
    assert ver.startswith("Microsoft Windows") and name
    return {"agent_version": VERSION, "hostname": name, "os_version": ver}


@pytest.mark.parametrize("state_arg", [None, "nested\\dir\\my-state.json"],
                         ids=["default-state", "state-option"])
def test_first_run_enrolls_checks_in_and_writes_its_files(wine, portal, tmp_path, host_facts,
                                                          state_arg):
    r, log = agent(wine, portal, tmp_path, *(["-state", state_arg] if state_arg else []))
    assert (r.code, r.out) == (0, ""), r
    assert log == ["enrolled as device dev-1"]

    enroll, checkin = portal.requests()
    assert (enroll["route"], checkin["route"]) == ("enroll", "checkin")
    for req, bearer in ((enroll, TOKEN), (checkin, "cred-1")):
        assert (req["scheme"], req["method"]) == ("https", "POST")
        assert req.header_all("Authorization") == ["Bearer " + bearer]
        assert req.header_all("Content-Type") == ["application/json"]
        assert req.header(BYPASS_HEADER) is None
    # Keys in name order; the OS is cmd's own banner, not a build target name.
    # Wine's hostname tool prints the name in capitals, the DNS host name the
    # agent asks for keeps the case it has.
    sent = enroll.json()
    assert sent["hostname"].lower() == host_facts["hostname"].lower()
    assert enroll.text() == body_text(dict(host_facts, hostname=sent["hostname"]))
    assert checkin.text() == body_text({"agent_version": VERSION, "status": "online"})

    state_dir = tmp_path / "nested" / "dir" if state_arg else tmp_path
    state_file = state_dir / ("my-state.json" if state_arg else "gux-agent-state.json")
    assert state_file.read_text() == state_text("dev-1", "cred-1", 60)
    assert (state_dir / "tray.json").read_text() == tray_text(False)
    assert (state_dir / "removal.json").read_text() == removal_text(False, False)
    written = {p.relative_to(tmp_path) for p in tmp_path.rglob("*") if p.is_file()}
    assert written == {p.relative_to(tmp_path) for p in (state_file, state_dir / "tray.json",
                                                         state_dir / "removal.json")}


def test_credential_is_reused_until_the_portal_rejects_it(wine, portal, tmp_path):
    state_file = tmp_path / "gux-agent-state.json"
    portal.set_interval(45)
    r, log = agent(wine, portal, tmp_path)
    assert r.code == 0 and log == ["enrolled as device dev-1"], r
    assert state_file.read_text() == state_text("dev-1", "cred-1", 45)

    # A second run checks in with the saved credential and enrolls nothing.
    portal.reset(keep_devices=True)
    portal.set_device_config(trayVisible=True)
    r, log = agent(wine, portal, tmp_path)
    assert (r.code, log) == (0, []), r
    [checkin] = portal.requests()
    assert checkin["route"] == "checkin" and checkin.bearer() == "cred-1"
    assert state_file.read_text() == state_text("dev-1", "cred-1", 45)
    assert (tmp_path / "tray.json").read_text() == tray_text(True)

    # Revoked: the run still ends well, but forgets the credential and leaves
    # the last device settings alone.
    portal.reset(keep_devices=True)
    portal.revoke("cred-1")
    r, log = agent(wine, portal, tmp_path)
    assert r.code == 0, r
    assert log == ['checkin: /api/agent/checkin -> 401: {"error": "unauthorized"}',
                   "device credential rejected; clearing to re-enroll"]
    assert routes(portal) == ["checkin"] and portal.requests()[0]["status"] == 401
    assert state_file.read_text() == state_text("", "", 0)
    assert (tmp_path / "tray.json").read_text() == tray_text(True)

    # The next run enrolls afresh and uses the new credential.
    portal.reset(keep_devices=True)
    r, log = agent(wine, portal, tmp_path)
    assert (r.code, log) == (0, ["enrolled as device dev-2"]), r
    assert routes(portal) == ["enroll", "checkin"]
    assert portal.requests()[0].bearer() == TOKEN
    assert portal.requests()[1].bearer() == "cred-2"
    assert state_file.read_text() == state_text("dev-2", "cred-2", 60)
    assert [d["deviceId"] for d in portal.devices()] == ["dev-1", "dev-2"]


def helper_processes(wine):
    """The argv lists of this prefix's processes that run the self-removal command."""
    return [argv for _, argv in prefix_processes(wine) if "__removeself" in argv]


@pytest.fixture
def installed_exe(wine):
    """The agent copied to a folder whose path has blanks, as an installed one would be."""
    folder = wine.drive_c / "Program Files" / "Gux Agent Wine Test"
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "gux-agent.exe"
    shutil.copy(wine.exe("gux-agent"), exe)
    yield exe
    shutil.rmtree(folder, ignore_errors=True)


def test_jobs_are_run_in_order_and_reported(wine, portal, tmp_path, installed_exe):
    collected = wine.run([wine.exe("gux-agent"), "-collect"], check=True)
    inventory = json.loads(collected.out)
    jobs = [
        ("j-1", "reboot", "failed", {"error": "unsupported action: reboot"}, False),
        ("j-2", "collect", "succeeded", {"services": inventory["services"]}, True),
        ("j-3", "install", "failed", {"error": "installer_url required"}, False),
        ("j-4", "remove-agent", "succeeded", {"status": "removing"}, False),
        # Still dispatched after the removal request; the id needs escaping in the path.
        ("j 5/after", "uninstall", "failed",
         {"error": "no uninstall method in payload"}, False),
    ]
    for job_id, action, *_ in jobs:
        portal.add_job(job_id, action)

    r, log = agent(wine, portal, tmp_path, exe=installed_exe)
    assert r.code == 0, r

    results = portal.requests_for("result")
    assert [req["job_id"] for req in results] == [j[0] for j in jobs]
    assert results[-1]["path"] == "/api/agent/jobs/j%205%2Fafter/result"
    for req, (job_id, action, status, result, with_vendors) in zip(results, jobs):
        want = {"result": result, "status": status}
        if with_vendors:
            want["vendor_ids"] = inventory["vendor_ids"]
        assert req.text() == body_text(want), action
        assert req.bearer() == "cred-1"
    assert routes(portal) == ["enroll", "checkin"] + ["result"] * len(jobs)

    assert log[:2] == ["enrolled as device dev-1",
                       "remove-agent: portal requested removal; disabling protection and "
                       "self-removing"]
    m = re.fullmatch(r"remove-agent: spawned self-removal helper \(pid (\d+)\)", log[2])
    assert m and int(m.group(1)) > 0, log
    assert log[3:] == ["handled 5 job(s)"]

    # The helper waits a little (ping) for the agent to go, then runs the
    # agent's own removal; catch it while it waits. Wine hands the command
    # line to Linux split into words: the quoted path must stay one word.
    deadline = time.monotonic() + 10
    seen = []
    while not seen and time.monotonic() < deadline:
        seen = helper_processes(wine)
        time.sleep(0.1)
    assert seen == [["cmd", "/c", r"C:\windows\system32\ping.exe", "-n", "3", "127.0.0.1", ">nul",
                     "&", wine.win_path(installed_exe), "__removeself"]]
    # And it ends by itself.
    deadline = time.monotonic() + 20
    while helper_processes(wine) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert helper_processes(wine) == []


def stop(proc):
    """Ends a spawned agent (its whole process group) and returns its log messages."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=10)
    with open(proc.err_path, "rb") as f:
        return log_messages(f.read().decode("utf-8", "replace").replace("\r", ""))


def test_loop_checks_in_at_the_portal_interval_and_applies_device_settings(wine, portal,
                                                                          tmp_path):
    portal.set_interval(1)
    proc = wine.spawn([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN],
                      cwd=tmp_path)
    try:
        portal.wait_for("checkin", count=3, timeout=20)
        assert read_or_none(tmp_path / "tray.json") == tray_text(False)
        assert read_or_none(tmp_path / "removal.json") == removal_text(False, False)

        for config, tray, removal in [
            ({"trayVisible": True, "uninstallProtection": True}, tray_text(True),
             removal_text(True, False)),
            ({"removalAuthorized": True}, tray_text(True), removal_text(True, True)),
            ({"trayVisible": False, "uninstallProtection": False, "removalAuthorized": False},
             tray_text(False), removal_text(False, False)),
        ]:
            portal.set_device_config(**config)
            wait_until(lambda: (read_or_none(tmp_path / "tray.json"),
                                read_or_none(tmp_path / "removal.json")) == (tray, removal),
                       15, "%s in tray.json/removal.json" % config)

        # A revoked credential is dropped in the loop as well, and the next
        # round enrolls again without a restart.
        portal.revoke("cred-1")
        portal.wait_for("enroll", count=2, timeout=15)
        wait_until(lambda: any(req.bearer() == "cred-2" for req in portal.requests_for("checkin")),
                   15, "a check-in with the new credential")
        assert proc.poll() is None, "the loop ended"
    finally:
        log = stop(proc)
    assert routes(portal)[:4] == ["enroll", "checkin", "checkin", "checkin"]
    assert all(req.bearer() in ("cred-1", "cred-2") for req in portal.requests_for("checkin"))
    assert log[0] == "enrolled as device dev-1"
    assert "device credential rejected; clearing to re-enroll" in log
    assert "enrolled as device dev-2" in log


def test_loop_keeps_its_credential_once_removal_has_begun(wine, portal, tmp_path):
    # The portal revokes a removed device; the agent on its way out must not
    # enroll itself again.
    portal.set_interval(1)
    proc = wine.spawn([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN],
                      cwd=tmp_path)
    try:
        portal.wait_for("checkin", count=1, timeout=20)
        portal.add_job("bye", "remove-agent")
        portal.wait_for("result", count=1, timeout=15)
        portal.revoke("cred-1")
        n = len(portal.requests_for("checkin"))
        rejected = portal.wait_for("checkin", count=n + 2, timeout=15)[n:]
        assert [req["status"] for req in rejected] == [401, 401]
        assert routes(portal).count("enroll") == 1
        assert (tmp_path / "gux-agent-state.json").read_text() == state_text("dev-1", "cred-1", 1)
    finally:
        log = stop(proc)
    assert "device credential rejected; clearing to re-enroll" not in log


def test_failed_enrollment_ends_a_single_run(wine, portal, tmp_path):
    portal.push_response("enroll", 500, body="enrollment is down")
    r, log = agent(wine, portal, tmp_path)
    assert (r.code, r.out) == (1, ""), r
    assert log == ["enroll: /api/agent/enroll -> 500: enrollment is down",
                   "/api/agent/enroll -> 500: enrollment is down"]
    assert routes(portal) == ["enroll"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("how", ["option", "environment"])
def test_bypass_header_goes_with_every_request(wine, portal, tmp_path, how):
    secret = "s3cret-bypass"
    portal.add_job("c-1", "collect")
    portal.add_job("u-1", "no-such-action")
    if how == "option":
        r, _ = agent(wine, portal, tmp_path, "-bypass", secret)
    else:
        r, _ = agent(wine, portal, tmp_path, env={"GUX_VERCEL_BYPASS": secret})
    assert r.code == 0, r
    assert routes(portal) == ["enroll", "checkin", "result", "result"]
    for req in portal.requests():
        assert req.header_all(BYPASS_HEADER) == [secret], req["route"]
