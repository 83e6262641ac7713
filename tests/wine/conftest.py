"""Fixtures shared by the Wine tests.

    wine            (session) a Wine helper on this run's private prefix, with a
                    persistent wineserver; see winehelp.Wine
    portal_session  (session) the portal double on https://localhost:PORT (and
                    http), its CA trusted by the prefix's LocalMachine\\Root store
    portal          (function) the same portal, reset to its start-up state
    display         (module) a private Xvfb display for the GUI tests; see xdisplay

Other Portal instances: `from portal import Portal` works in any test file.
"""

import shutil
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# winehelp next to this file; the portal double (`from portal import Portal`) in tests/portal.
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "portal"))
import winehelp  # noqa: E402
from secrets_scan import SecretWatch  # noqa: E402

# Every run of the agent in this session, for the secrets check at its end.
secret_watch = SecretWatch()


def _watch_agent_runs():
    run, spawn = winehelp.Wine.run, winehelp.Wine.spawn

    def watched_run(self, argv, timeout=60, env=None, cwd=None, check=False):
        r = run(self, argv, timeout=timeout, env=env, cwd=cwd, check=check)
        secret_watch.note_run(argv, env, r)
        return r

    def watched_spawn(self, argv, env=None, cwd=None):
        proc = spawn(self, argv, env=env, cwd=cwd)
        secret_watch.note_spawn(argv, env, proc)
        return proc

    winehelp.Wine.run, winehelp.Wine.spawn = watched_run, watched_spawn


_watch_agent_runs()


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    started = time.time() - 1
    w = winehelp.start_session()
    try:
        yield w
        w.stop_spawned()
        # The agent's secrets only in config.json and the state file.
        found = secret_watch.findings(
            [w.drive_c, *w.prefix.glob("*.reg"), tmp_path_factory.getbasetemp()], since=started)
        assert not found, "secrets outside config.json and the state file: %s" % found
    finally:
        winehelp.end_session(w)


@pytest.fixture(scope="session")
def portal_session(wine):
    from portal import Portal

    # One CA per run: imported once, trusted by every test after it.
    tls_dir = winehelp.RUN_DIR / "portal-tls"
    shutil.rmtree(tls_dir, ignore_errors=True)
    p = Portal(http=True, https=True, tls_dir=str(tls_dir))
    p.start()
    try:
        r = wine.run([wine.exe("import_ca"), wine.win_path(p.ca_der_path)], timeout=60)
        if r.code != 0:
            raise winehelp.WineError("importing the portal's CA failed: %r" % r)
        yield p
    finally:
        secret_watch.note_portal(p)
        p.stop()


@pytest.fixture
def portal(portal_session):
    portal_session.reset()
    yield portal_session
    secret_watch.note_portal(portal_session)


@pytest.fixture(scope="module")
def display(wine):
    import xdisplay

    d = xdisplay.Display().start()
    wine.display_env = d.env
    try:
        yield d
    finally:
        wine.display_env = {}
        d.stop()
