"""The agent's secrets stay in config.json and the state file: through
enrollment, check-ins, refusals and failures, in its output, its files and
the registry. (conftest.py runs the same check over every Wine test file.)"""

import time

from secrets_scan import SecretWatch

TOKEN = "gux_enr_secret-token-7f3a"
BYPASS = "bypass-secret-91c2"
# The scanner's own check plants these; no agent ever sees them.
PLANTED_TOKEN = "gux_enr_planted-5d1e"
PLANTED_BYPASS = "planted-bypass-08b4"


def test_scan_finds_a_secret_outside_the_allowed_files(tmp_path):
    watch = SecretWatch()
    watch.note_argv(["gux-agent.exe", "-token=" + PLANTED_TOKEN, "-state", "C:\\x\\mine.json"],
                    env={"GUX_VERCEL_BYPASS": PLANTED_BYPASS, "GUX_TOKEN": "short"})
    assert watch.secrets == {PLANTED_TOKEN, PLANTED_BYPASS}
    (tmp_path / "config.json").write_text(PLANTED_TOKEN)
    (tmp_path / "mine.json").write_text(PLANTED_TOKEN)
    (tmp_path / "state.json").write_text(PLANTED_BYPASS)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "agent.log").write_bytes(("x " + PLANTED_BYPASS).encode("utf-16-le"))
    (tmp_path / "tray.json").write_text("{}")

    class Result:
        out, err = "fine", "enroll: failed for " + PLANTED_TOKEN
    watch.note_run(["Z:\\build\\gux-agent.exe", "-once"], None, Result())
    watch.note_run(["echo_args.exe", PLANTED_TOKEN], None, Result())  # not the agent: ignored
    found = watch.findings([tmp_path])
    assert sorted(where.split("/")[-1] for where, _ in found) == ["agent.log", "output of -once"]
    assert watch.findings([tmp_path], since=time.time() + 60) == [("output of -once", PLANTED_TOKEN)]


def test_secrets_stay_in_their_files_through_failures(wine, portal, tmp_path):
    started = time.time() - 1
    watch = SecretWatch()
    exe = wine.exe("gux-agent")

    def run(*args, env=None):
        argv = [exe, "-portal", portal.https_url, "-token", TOKEN, "-bypass", BYPASS, *args]
        r = wine.run(argv, timeout=60, cwd=tmp_path, env=env)
        watch.note_run(argv, env, r)
        return r

    portal.push_response("enroll", 401, body={"error": "bad token"})
    run("-once")  # enrollment refused
    portal.push_response("enroll", 200, body="{not json")
    run("-once")  # unreadable answer
    run("-once")  # enrolled
    portal.push_response("checkin", 500, body="<html>down</html>")
    run("-once")
    portal.push_response("checkin", 200, body='{"jobs":[{"id":')
    run("-once")
    portal.add_job("inv", "inventory")
    run("-once")  # a job and its result
    portal.revoke("cred-1")
    run("-once")  # credential rejected and cleared
    run("-once")  # enrolls again
    run("-h", env={"GUX_TOKEN": TOKEN, "GUX_VERCEL_BYPASS": BYPASS})
    run("-once", "-state")  # bad command line
    watch.note_portal(portal)

    assert {TOKEN, BYPASS, "cred-1", "cred-2"} <= watch.secrets
    assert (tmp_path / "gux-agent-state.json").exists()
    assert watch.findings([wine.drive_c, *wine.prefix.glob("*.reg"), tmp_path],
                          since=started) == []
