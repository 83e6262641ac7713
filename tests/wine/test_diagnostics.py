"""`gux-agent diagnostics`: the support bundle written from a data directory
whose records and log carry secrets, read back with Python's zipfile: whole,
the expected members, no secret in any of them; an earlier bundle replaced, a
file of someone else's kept, and the default name in the current folder."""

import re
import shutil
import zipfile
from urllib.parse import quote

import pytest

# Each secret has a core of letters and digits that no encoding changes.
SECRETS = {
    "token": ("gux_enr_diag/T0kenCore+1 x", "T0kenCore"),
    "bypass": ("diag<B1passCore>&y", "B1passCore"),
    "credential": ("cred:C4redCore@42", "C4redCore"),
}
TOKEN, BYPASS, CREDENTIAL = (SECRETS[k][0] for k in ("token", "bypass", "credential"))
PORTAL = "https://admin:%s@localhost:9/api/?bypass=%s" % (quote(TOKEN, safe=""),
                                                          quote(BYPASS, safe=""))
MEMBERS = {"manifest.txt", "doctor.txt", "doctor.json", "status.txt", "service.txt", "proxy.txt",
           "windows.txt", "logs/agent.log", "logs/agent.log.1", "records/config.json",
           "records/state.json", "files.txt"}
DEFAULT_NAME = re.compile(r"gux-diagnostics-[A-Za-z0-9_-]+-\d{8}T\d{6}Z\.zip")


def plant_records(data):
    shutil.rmtree(data, ignore_errors=True)
    data.mkdir(parents=True)
    (data / "config.json").write_text(
        '{"Portal": "%s", "Token": "%s", "Bypass": "%s"}' % (PORTAL, TOKEN, BYPASS))
    (data / "state.json").write_text(
        '{"DeviceID": "dev-diag", "Credential": "%s", "IntervalSec": 60}' % CREDENTIAL)
    lines = [
        'checkin: Post "%s": connection refused' % PORTAL,
        "GET https://localhost:9/dl/x.msi?token=%s&sig=%s failed" % (quote(TOKEN), BYPASS),
        "enrolled as device dev-diag with credential %s" % quote(CREDENTIAL, safe=""),
    ]
    log = "".join("2026/12/17 10:00:0%d %s\n" % (i, line) for i, line in enumerate(lines))
    (data / "agent.log").write_text(log)
    (data / "agent.log.1").write_text(log)


def leaks(data):
    """The secrets found in a member's bytes, in any form."""
    found = []
    for name, (value, core) in SECRETS.items():
        forms = [core, value, quote(value, safe=""), quote(value)]
        if any(f.encode() in data or f.encode("utf-16-le") in data for f in forms):
            found.append(name)
    return found


def diagnostics(wine, *args, cwd=None):
    return wine.run([wine.exe("gux-agent"), "diagnostics", *args], timeout=120, cwd=cwd)


@pytest.fixture(scope="module")
def bundle(wine):
    data = wine.program_data / "GuxAgent"
    plant_records(data)
    out = wine.drive_c / "diag-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    path = out / "x.zip"
    r = diagnostics(wine, "-o", wine.win_path(path))
    try:
        yield r, path
    finally:
        shutil.rmtree(data, ignore_errors=True)


def test_bundle_is_whole_and_holds_every_member_without_a_secret(bundle):
    r, path = bundle
    assert r.code == 0, r
    assert r.out.strip().endswith("x.zip")
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        names = set(z.namelist())
        assert MEMBERS <= names, MEMBERS - names
        found = {name: leaks(z.read(name)) for name in names}
        manifest = z.read("manifest.txt").decode()
        log = z.read("logs/agent.log").decode()
    assert {name: f for name, f in found.items() if f} == {}
    assert "https://***@localhost:9/api/?***" in log
    # Wine's event log keeps nothing: the manifest says whether the member is
    # empty or could not be read, and why.
    events = [line for line in manifest.splitlines() if line.strip().startswith("events.txt")]
    assert len(events) == 1, manifest
    assert "empty: " in events[0] or "events.txt: " in events[0], events


def test_an_earlier_bundle_is_replaced_and_another_file_kept(wine, bundle):
    _, path = bundle
    before = path.stat().st_ino
    r = diagnostics(wine, "-o", wine.win_path(path))
    assert r.code == 0, r
    assert path.stat().st_ino != before
    assert zipfile.ZipFile(path).testzip() is None

    notes = path.parent / "notes.zip"
    notes.write_text("someone's notes")
    r = diagnostics(wine, "-o", wine.win_path(notes))
    assert r.code != 0
    assert "no bundle this command wrote" in r.err, r
    assert notes.read_text() == "someone's notes"
    assert sorted(p.name for p in path.parent.iterdir()) == ["notes.zip", "x.zip"]


def test_default_name_in_the_current_folder(wine, bundle, tmp_path):
    r = diagnostics(wine, cwd=tmp_path)
    assert r.code == 0, r
    written = [p.name for p in tmp_path.iterdir()]
    assert len(written) == 1 and DEFAULT_NAME.fullmatch(written[0]), written
    assert r.out.strip() == written[0]
    with zipfile.ZipFile(tmp_path / written[0]) as z:
        assert z.testzip() is None
        assert MEMBERS <= set(z.namelist())
