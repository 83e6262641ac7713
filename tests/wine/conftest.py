"""Fixtures shared by the Wine tests.

    wine            (session) a Wine helper on this run's private prefix, with a
                    persistent wineserver; see winehelp.Wine
    portal_session  (session) the portal double on https://localhost:PORT (and
                    http), its CA trusted by the prefix's LocalMachine\\Root store
    portal          (function) the same portal, reset to its start-up state

Other Portal instances: `from portal import Portal` works in any test file.
"""

import shutil
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# winehelp next to this file; the portal double (`from portal import Portal`) in tests/portal.
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "portal"))
import winehelp  # noqa: E402


@pytest.fixture(scope="session")
def wine():
    w = winehelp.start_session()
    try:
        yield w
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
        p.stop()


@pytest.fixture
def portal(portal_session):
    portal_session.reset()
    yield portal_session
