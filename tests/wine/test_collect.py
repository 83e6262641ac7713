"""The inventory on (Wine's) Windows: `gux-agent -collect` and the "collect"
job over the real sc, reg and file system, with product traces made in the
prefix beforehand and removed afterwards."""

import json
import shutil
from pathlib import PureWindowsPath

import pytest

LC_SERVICE = "rphcpsvc"
TL_SERVICE = "ThreatLockerService"
TL_KEY = r"HKLM\SOFTWARE\ThreatLocker"
UNINSTALL = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
LC_PROGRAM_DATA = r"C:\ProgramData\limacharlie\hcp_hbs_status.json"
LC_PROGRAM_FILES = r"C:\Program Files\limacharlie\hcp_hbs_status.json"
LC_SYSTEM32 = r"C:\Windows\System32\hcp_hbs_status.json"
SENSOR = "11111111-2222-3333-4444-555555555555"
LC_ID = "%s.%s.%s.7.42" % (SENSOR, SENSOR.replace("1", "a"), SENSOR.upper().replace("5", "F"))

CLEAN_TEXT = """{
  "services": {
    "limacharlie_service": "absent",
    "threatlocker_service": "absent"
  },
  "vendor_ids": []
}
"""


def collect(wine):
    """`gux-agent -collect`: the parsed output, after checking its exact text form."""
    r = wine.run([wine.exe("gux-agent"), "-collect"], timeout=60)
    assert (r.code, r.err) == (0, ""), r
    parsed = json.loads(r.out)
    assert list(parsed) == ["services", "vendor_ids"]
    assert r.out == json.dumps(parsed, indent=2, ensure_ascii=False) + "\n"
    return parsed


class Traces:
    """Product traces made in the prefix for one test, and removed after it."""

    def __init__(self, wine):
        self.wine = wine
        self.paths = []      # Linux paths to remove (files, or folders made here)
        self.keys = []
        self.services = []

    def _unix_path(self, win_path):
        # Windows names ignore case, the prefix's Linux folders do not
        # (C:\Windows is drive_c/windows).
        path = self.wine.drive_c
        for part in PureWindowsPath(win_path).parts[1:]:
            if not (path / part).exists() and path.is_dir():
                part = next((p.name for p in path.iterdir() if p.name.lower() == part.lower()),
                            part)
            path = path / part
        return path

    def file(self, win_path, content):
        path = self._unix_path(win_path)
        top = path.parent
        while not top.parent.exists():
            top = top.parent
        if not top.exists():
            self.paths.append(top)
        top.mkdir(parents=True, exist_ok=True)
        path.parent.mkdir(parents=True, exist_ok=True)
        self.paths.append(path)
        path.write_bytes(content.encode() if isinstance(content, str) else content)

    def folder(self, win_path):
        """Makes the folder (removed with everything in it afterwards); its Linux path."""
        path = self._unix_path(win_path)
        assert not path.exists(), path
        path.mkdir(parents=True)
        self.paths.append(path)
        return path

    def reg(self, key, name, data):
        r = self.wine.reg_add(key, name, data)
        assert r.code == 0, r
        self.keys.append(key)

    def service(self, name):
        # Never started: the state sc reports is STOPPED.
        self.services.append(name)
        r = self.wine.sc("create", name, "binPath=", r"C:\windows\system32\cmd.exe")
        assert r.code == 0, r

    def remove(self):
        for name in self.services:
            self.wine.sc("delete", name)
            assert self.wine.sc("query", name).code == 1, "service %s left behind" % name
        for key in self.keys:
            self.wine.reg_delete(key)
            assert self.wine.reg_query(key).code == 1, "key %s left behind" % key
        for path in reversed(self.paths):
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()


@pytest.fixture
def traces(wine):
    t = Traces(wine)
    try:
        yield t
    finally:
        t.remove()


def test_clean_prefix_has_nothing(wine):
    r = wine.run([wine.exe("gux-agent"), "-collect"], timeout=60)
    assert (r.code, r.err, r.out) == (0, "", CLEAN_TEXT), r
    assert r.raw_out == CLEAN_TEXT.replace("\n", "\r\n").encode()
    assert json.loads(r.out) == {"services": {"limacharlie_service": "absent",
                                              "threatlocker_service": "absent"},
                                 "vendor_ids": []}


def test_installed_products_are_inventoried_and_reported_by_a_collect_job(wine, traces, portal,
                                                                           tmp_path):
    traces.reg(TL_KEY, "ComputerId", "host 7f3e-11")
    traces.reg(UNINSTALL + r"\MagicSword", "DisplayName", "MagicSword Agent")
    traces.file(r"C:\ProgramData\MagicSword\agent.log", "started\n")
    traces.file(LC_PROGRAM_DATA, json.dumps({"sid": "lc-sensor-0042", "state": "online"}))
    traces.service(LC_SERVICE)

    services = {
        # The service makes LimaCharlie installed; its status file is no
        # sensor's (see PLANTED below), so there is no id and it is listed.
        "limacharlie": "installed",
        "limacharlie_files": LC_PROGRAM_DATA,
        "limacharlie_service": "stopped",
        # Only the last word of the ComputerId data is the id.
        "threatlocker": "installed",
        "threatlocker_service": "absent",
        # No "magicsword": the detector searches the Uninstall key's value
        # data with `reg query ... /d`, which Wine 8's reg rejects as bad
        # syntax, so MagicSword cannot be seen under Wine even when installed.
        # No "limacharlie_exe" either: Wine's sc has no `qc`.
    }
    vendor_ids = [{"vendor": "threatlocker", "vendor_device_id": "7f3e-11"}]
    assert collect(wine) == {"services": services, "vendor_ids": vendor_ids}

    portal.add_job("inv-1", "collect")
    r = wine.run([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", "gux_enr_t",
                  "-once"], timeout=60, cwd=tmp_path)
    assert r.code == 0, r
    [result] = portal.requests_for("result")
    assert result["path"] == "/api/agent/jobs/inv-1/result"
    assert result.text() == json.dumps({"result": {"services": services}, "status": "succeeded",
                                        "vendor_ids": vendor_ids},
                                       separators=(",", ":")) + "\n"


def lc_folder_listing(traces):
    traces.file(LC_PROGRAM_DATA, '{"state":"no id yet"}')
    for name in ["b.log", "A.txt", r"sub\z.dat", r"sub\a.dat"] + ["zz%02d" % i for i in range(40)]:
        traces.file("C:\\ProgramData\\limacharlie\\" + name, "x")


def lc_files(*names):
    return "; ".join("C:\\ProgramData\\limacharlie\\" + n for n in names)


# PLANTED: a status file counts only when SYSTEM, Administrators or
# TrustedInstaller owns it, and Wine gives every file the owner
# S-1-5-21-0-0-0-1000, its one user (setting another owner succeeds and
# changes nothing). So every status file made here is one that a user planted:
# never the sensor's, whatever id it holds and wherever it lies. One in the
# sensor's ProgramData folder only shows up in that folder's listing.

# (id, setup, states beyond the two service keys, vendor ids)
CASES = [
    ("lc-program-files", lambda t: t.file(LC_PROGRAM_FILES, '{"sensor_id": "pf-1"}'), {}, []),
    ("lc-system32", lambda t: t.file(LC_SYSTEM32, '{"SID": "sys-1"}'), {}, []),
    ("lc-next-key",
     lambda t: t.file(LC_PROGRAM_DATA, '{"sid": "", "sensor_id": 7, "sensorId": "k-3"}'),
     {"limacharlie_files": LC_PROGRAM_DATA}, []),
    ("lc-id-in-text", lambda t: t.file(LC_PROGRAM_DATA, "hbs ok; sensor %s; up\r\n" % LC_ID),
     {"limacharlie_files": LC_PROGRAM_DATA}, []),
    ("lc-first-file-without-id",
     lambda t: (t.file(LC_PROGRAM_FILES, "{}"), t.file(LC_SYSTEM32, '{"sid": "later"}')), {}, []),
    # No id anywhere: what lies in the sensor's folder, depth first in name
    # (byte) order, at most 30 paths.
    ("lc-no-id-lists-files", lc_folder_listing,
     {"limacharlie_files": lc_files("A.txt", "b.log", "hcp_hbs_status.json", r"sub\a.dat",
                                    r"sub\z.dat", *["zz%02d" % i for i in range(25)])},
     []),
    ("lc-service-only", lambda t: t.service(LC_SERVICE),
     {"limacharlie": "installed", "limacharlie_service": "stopped"}, []),
    # The service alone is no ThreatLocker install: that takes a ComputerId.
    ("tl-service-only", lambda t: t.service(TL_SERVICE), {"threatlocker_service": "stopped"}, []),
    ("tl-one-word-id", lambda t: t.reg(TL_KEY, "ComputerId", "c0ffee-42"),
     {"threatlocker": "installed"}, [("threatlocker", "c0ffee-42")]),
]


@pytest.mark.parametrize("setup, states, vendors", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_product_traces(wine, traces, setup, states, vendors):
    setup(traces)
    want = {"limacharlie_service": "absent", "threatlocker_service": "absent", **states}
    assert collect(wine) == {
        "services": want,
        "vendor_ids": [{"vendor": v, "vendor_device_id": i} for v, i in vendors]}


def test_status_file_owner_is_read_from_the_open_file(wine, traces):
    # What the inventory sees of a status file, every owner accepted: the
    # content, and Wine's user as an ordinary account.
    traces.file(LC_PROGRAM_DATA, '{"sid": "lc-1"}')
    r = wine.run([wine.exe("read_owned"), LC_PROGRAM_DATA])
    assert (r.code, r.out, r.err) == (0, 'owner: other\n{"sid": "lc-1"}', ""), r
    for path in [r"C:\ProgramData\limacharlie", r"C:\ProgramData\limacharlie\none.json"]:
        r = wine.run([wine.exe("read_owned"), path])
        assert (r.code, r.out) == (1, ""), r


def test_folders_leading_back_do_not_stall_the_inventory(wine, traces):
    # Links in the sensor's folder leading back up, and no file to end the
    # listing at 30: followed, the tree doubles at every level and -collect
    # never returns. Wine makes no junctions (mklink /J makes nothing,
    # FSCTL_SET_REPARSE_POINT fails with error 50), but shows a Linux link to
    # a folder with the reparse-point attribute a junction has.
    folder = traces.folder(r"C:\ProgramData\limacharlie")
    for name in ["back1", "back2"]:
        (folder / name).symlink_to(".", target_is_directory=True)
    (folder / "sub").mkdir()
    (folder / "sub" / "up").symlink_to("..", target_is_directory=True)

    r = wine.run([wine.exe("gux-agent"), "-collect"], timeout=30)
    assert (r.code, r.err) == (0, ""), r
    # Links are listed like files and never entered.
    assert json.loads(r.out) == {
        "services": {"limacharlie_files": lc_files("back1", "back2", r"sub\up"),
                     "limacharlie_service": "absent", "threatlocker_service": "absent"},
        "vendor_ids": []}
