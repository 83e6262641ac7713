"""The self-update's roll-back under Wine's real service manager, against the
HTTPS portal double: a new build that exits at once, and one that runs but
whose check-ins fail, are both replaced by the previous build once the limit
has passed; the previous build checks in again, logs the roll-back and does
not take the same offer again.

Before the service restarts onto a new build, the previous build starts the
watcher (`gux-agent.old __watchupdate 600`). Ten minutes is too long for a
test, so the update_watcher tool starts a second watcher the same way with a
limit of a few seconds: whichever ends first acts, and the other finds the
pending record gone and ends too."""

import hashlib
import json
import time

import winehelp
from test_service import (agent_log, clean, data_dir, installed_exe, processes_with,  # noqa: F401
                          running, service_state)
from winehelp import wait_until

VERSION = "0.1.11"
NEW_VERSION = "0.1.12"
LIMIT = 8
NEW_BUILD = "/files/gux-agent-%s.exe" % NEW_VERSION
FIGURES = winehelp.RUN_DIR / "rollback-figures.txt"


def record_figure(text):
    FIGURES.parent.mkdir(parents=True, exist_ok=True)
    with open(FIGURES, "a") as f:
        f.write(text + "\n")
    print(text)


def offer(portal, build):
    portal.add_file(NEW_BUILD, build)
    portal.set_update(NEW_VERSION, hashlib.sha256(build).hexdigest(), portal.https_url + NEW_BUILD)


def watchers(wine):
    return processes_with(wine, "__watchupdate")


def successful_checkins(portal):
    return [r for r in portal.requests_for("checkin") if r["status"] == 200]


def roll_back(wine, portal, build, before_restart=lambda: None):
    """Offers `build` to the running service and waits for the roll-back;
    returns the seconds from the swap to the previous build's first check-in."""
    previous = installed_exe(wine).read_bytes()
    offer(portal, build)
    wait_until(lambda: "updated to %s; restarting" % NEW_VERSION in agent_log(wine), 30,
               "the update")
    swapped = time.monotonic()
    before_restart()
    # The service's own watcher, from the previous build's file, with the product's limit.
    assert wait_until(lambda: [w for w in watchers(wine) if w.endswith(
        r"\GuxAgent\gux-agent.old __watchupdate 600")], 10, "the service's watcher")
    r = wine.run([wine.exe("update_watcher"), str(LIMIT)], timeout=30)
    assert r.code == 0, r
    assert installed_exe(wine).read_bytes() == build

    line = ("update: rolled back to %s: %s did not check in within %ds"
            % (VERSION, NEW_VERSION, LIMIT))
    wait_until(lambda: line in agent_log(wine), LIMIT + 60, "the roll-back")
    # What the previous build sees from here on: the same offer, and a portal that answers.
    portal.reset(keep_devices=True)
    portal.set_interval(2)
    offer(portal, build)
    portal.wait_for("checkin", count=1, timeout=30)
    wait_until(lambda: successful_checkins(portal), 30, "a successful check-in")
    seconds = time.monotonic() - swapped

    assert installed_exe(wine).read_bytes() == previous
    assert service_state(wine) == "RUNNING"
    checkin = successful_checkins(portal)[0].json()
    assert checkin["agent_version"] == VERSION
    # The same offer stays refused: more check-ins, and no download.
    n = len(portal.requests_for("checkin"))
    portal.wait_for("checkin", count=n + 2, timeout=30)
    assert portal.requests_for("download") == []
    assert installed_exe(wine).read_bytes() == previous
    log = agent_log(wine)
    assert log.count("updated to %s; restarting" % NEW_VERSION) == 1, log
    rejected = json.loads((data_dir(wine) / "update-rejected.json").read_text())
    assert rejected == {"version": NEW_VERSION, "sha256": hashlib.sha256(build).hexdigest()}
    names = sorted(p.name for p in data_dir(wine).iterdir())
    assert "gux-agent.old" not in names and "gux-agent.new" not in names, names
    assert "update-pending.json" not in names, names
    # Both watchers are done: one acted, the other found nothing left to watch.
    wait_until(lambda: not watchers(wine), 20, "the watchers to end")
    print((data_dir(wine) / "agent.log").read_bytes().decode("utf-8", "replace"))
    return seconds


def test_a_build_that_exits_at_once_is_rolled_back(wine, portal, running):  # noqa: F811
    build = wine.exe("exit_with").read_bytes()
    seconds = roll_back(wine, portal, build)
    record_figure("roll-back (build exits at once): previous build checked in %.1f s after the "
                  "swap, limit %d s" % (seconds, LIMIT))


def test_a_build_whose_check_ins_fail_is_rolled_back(wine, portal, running):  # noqa: F811
    # The same program with bytes after its end: it runs and checks in, but the
    # portal refuses every check-in until the roll-back.
    build = installed_exe(wine).read_bytes() + b"\0gux-agent test build 0.1.12\0"

    def refuse_checkins():
        for _ in range(60):
            portal.push_response("checkin", 503, body="unavailable")

    seconds = roll_back(wine, portal, build, refuse_checkins)
    log = agent_log(wine)
    assert any(m.startswith("checkin: ") and "503" in m for m in log), log
    record_figure("roll-back (check-ins fail): previous build checked in %.1f s after the swap, "
                  "limit %d s" % (seconds, LIMIT))


def test_a_build_that_checks_in_is_kept_and_cleans_up(wine, portal, running):  # noqa: F811
    build = installed_exe(wine).read_bytes() + b"\0gux-agent test build 0.1.12\0"
    offer(portal, build)
    wait_until(lambda: "updated to %s; restarting" % NEW_VERSION in agent_log(wine), 30,
               "the update")
    # The new build reports the old version; offer it only once.
    portal.clear_update()
    r = wine.run([wine.exe("update_watcher"), str(LIMIT)], timeout=30)
    assert r.code == 0, r
    wait_until(lambda: not (data_dir(wine) / "update-pending.json").exists(), 30,
               "the new build's confirmation")
    wait_until(lambda: not watchers(wine), 20, "the watchers to end")
    wait_until(lambda: not (data_dir(wine) / "gux-agent.old").exists(), 30, "gux-agent.old to go")
    # With both watchers gone nothing can roll it back: still the new build, checking in.
    n = len(portal.requests_for("checkin"))
    portal.wait_for("checkin", count=n + 1, timeout=30)
    assert installed_exe(wine).read_bytes() == build
    assert service_state(wine) == "RUNNING"
    assert not any(m.startswith("update: rolled back") for m in agent_log(wine))
