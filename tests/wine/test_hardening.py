"""The console agent and its HTTP client under Wine against hostile and broken
portals: values that would add headers, secrets on redirects, answers cut short,
headers that trickle, directories that are not the agent's, forged log lines,
records rewritten for nothing, and the log file's rotation."""

import json
import os
import socket
import threading
import time

import pytest

from portal import Portal
from test_agent import TOKEN, removal_text, stop, tray_text
from winehelp import LOG_LINE, fetch, log_messages, prefix_processes, process_status, wait_until

BYPASS_HEADER = "x-vercel-protection-bypass"
STATE = '{\n  "deviceId": "dev-9",\n  "credential": "cred-9",\n  "intervalSec": 60\n}'


def run_agent(wine, url, cwd, *args, env=None, timeout=90):
    r = wine.run([wine.exe("gux-agent"), "-portal", url, "-once", *args], timeout=timeout,
                 cwd=cwd, env=env)
    return r, log_messages(r.err)


class RawServer:
    """Answers every connection on loopback with fixed bytes, `piece` bytes at a
    time with `pause` seconds between pieces, then closes it."""

    def __init__(self, answer, piece=None, pause=0.0, linger=0.0):
        self.answer, self.piece, self.pause = answer, piece or len(answer) + 1, pause
        self.linger = linger  # seconds to wait for the client to close first
        self.connections = 0
        self.client_closed = []  # per lingered connection: did the client close it
        self._stop = threading.Event()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.1)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self._sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            with conn:
                try:
                    self._read_request(conn)
                    for i in range(0, len(self.answer), self.piece):
                        if i and self._stop.wait(self.pause):
                            return
                        conn.sendall(self.answer[i:i + self.piece])
                    if self.linger:
                        self.client_closed.append(self._wait_for_close(conn))
                except OSError:
                    pass

    def _wait_for_close(self, conn):
        conn.settimeout(self.linger)
        try:
            return conn.recv(1) == b""
        except socket.timeout:
            return False

    def _read_request(self, conn):
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                return
            body += chunk


def enrolled(tmp_path, protection=True):
    """A console directory as a previous run left it: enrolled, protection on."""
    (tmp_path / "gux-agent-state.json").write_text(STATE)
    (tmp_path / "removal.json").write_text(removal_text(protection, False))
    (tmp_path / "tray.json").write_text(tray_text(True))


# -- header injection ---------------------------------------------------------

@pytest.mark.parametrize("credential", ["cred\r\nX-Injected: 1", "cred\nX-Injected: 1"],
                         ids=["crlf", "lf"])
def test_hostile_credential_is_an_enrollment_error(wine, portal, tmp_path, credential):
    portal.push_response("enroll", 200, {"deviceId": "dev-x", "credential": credential})
    r, log = run_agent(wine, portal.https_url, tmp_path, "-token", TOKEN)
    assert r.code == 1, r
    assert log == ["enroll: credential holds a control character",
                   "credential holds a control character"]
    assert [req["route"] for req in portal.requests()] == ["enroll"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("variable, name", [("GUX_TOKEN", "token"),
                                            ("GUX_VERCEL_BYPASS", "bypass")])
@pytest.mark.parametrize("value", ["v\r\nX-Injected: 1", "v\nX-Injected: 1"], ids=["crlf", "lf"])
def test_hostile_token_or_bypass_is_refused(wine, portal, tmp_path, variable, name, value):
    r, log = run_agent(wine, portal.https_url, tmp_path, env={variable: value})
    assert r.code == 1, r
    assert log == ["%s holds a control character" % name]
    assert portal.requests() == []


def test_ordinary_values_still_pass(wine, portal, tmp_path):
    r, _ = run_agent(wine, portal.https_url, tmp_path, "-token", "gux_enr_a-b.c~d",
                     env={"GUX_VERCEL_BYPASS": "Zm9v/YmFy+=="})
    assert r.code == 0, r
    assert [req["route"] for req in portal.requests()] == ["enroll", "checkin"]
    assert portal.requests()[0].bearer() == "gux_enr_a-b.c~d"


# -- secrets and redirects ------------------------------------------------------

@pytest.fixture(scope="module")
def other():
    with Portal(http=True, https=False) as p:
        yield p


@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("where", ["other-host", "other-port", "same-origin"])
def test_secrets_stay_with_the_first_origin(wine, portal, other, code, where):
    other.reset()
    target = {"other-host": other.http_url, "other-port": portal.https_url,
              "same-origin": portal.http_url}[where]
    lands = other if where == "other-host" else portal
    portal.redirect_to("/a/start", target + "/a/target", status=code)
    lands.push_response("/a/target", 200, "arrived")
    res = fetch(wine, portal.http_url + "/a/start", "POST",
                ["Authorization: Bearer s3cret", BYPASS_HEADER + ": byp4ss", "X-Trace: 7"], "x")
    assert (res["status"], res["body"], res["error"]) == (200, b"arrived", None), res
    got = lands.requests_for("/a/target")[-1]
    home = where == "same-origin"
    assert got.header_all("Authorization") == (["Bearer s3cret"] if home else [])
    assert got.header_all(BYPASS_HEADER) == (["byp4ss"] if home else [])
    assert got.header_all("X-Trace") == ["7"]


def test_agent_check_in_redirected_elsewhere_keeps_its_secrets(wine, portal, other, tmp_path):
    other.reset()
    enrolled(tmp_path)
    portal.redirect_to("checkin", other.http_url + "/api/agent/checkin", status=307)
    r, _ = run_agent(wine, portal.http_url, tmp_path, "-bypass", "byp4ss")
    assert r.code == 0, r
    [got] = other.requests_for("checkin")
    assert got.header_all("Authorization") == []
    assert got.header_all(BYPASS_HEADER) == []


def test_password_in_the_portal_url_is_not_logged(wine, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    enrolled(tmp_path)
    r, log = run_agent(wine, "http://agent:PASSWORD@127.0.0.1:%d" % port, tmp_path)
    assert r.code == 0, r
    assert "PASSWORD" not in r.err
    assert log[0].startswith('checkin: Post "http://***@127.0.0.1:%d/api/agent/checkin": ' % port)


def test_broken_enrollment_answer_is_not_quoted(wine, portal, tmp_path):
    portal.push_response("enroll", 200, '{"deviceId":"d","credential":"CRED_SECRET"')
    r, log = run_agent(wine, portal.https_url, tmp_path, "-token", TOKEN)
    assert r.code == 1, r
    assert "SECRET" not in r.err
    assert log[0] == "enroll: invalid JSON: syntax error at line 1, column 43", log


# -- answers cut short -----------------------------------------------------------

BODY = b'{"config":{"uninstallProtection":false,"trayVisible":false}}'
CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
CUT_ANSWERS = {
    "length-300-headers-only": b"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n",
    "length-300-mid-body": b"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + BODY[:20],
    "chunked-headers-only": CHUNKED,
    "chunked-cut-at-a-chunk-end": CHUNKED + b"a\r\n" + BODY[:10] + b"\r\n",
    "chunked-cut-in-a-chunk": CHUNKED + b"%x\r\n" % len(BODY) + BODY[:20],
}


@pytest.mark.parametrize("name", list(CUT_ANSWERS))
def test_cut_check_in_keeps_the_settings(wine, tmp_path, name):
    # WinHTTP does not say when a chunked body lacks its last chunk: a cut that
    # leaves data shows as broken JSON, one that leaves none as a cut body.
    enrolled(tmp_path)
    with RawServer(CUT_ANSWERS[name]) as server:
        r, log = run_agent(wine, server.url, tmp_path)
    assert r.code == 0, r
    assert server.connections == 1
    assert len(log) == 1 and log[0].startswith("checkin: "), log
    assert "reading body: " in log[0] or "invalid JSON" in log[0], log
    assert (tmp_path / "removal.json").read_text() == removal_text(True, False)
    assert (tmp_path / "tray.json").read_text() == tray_text(True)


def test_whole_chunked_check_in_is_taken(wine, tmp_path):
    enrolled(tmp_path)
    answer = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"%x\r\n" % len(BODY) + BODY + b"\r\n0\r\n\r\n")
    with RawServer(answer) as server:
        r, log = run_agent(wine, server.url, tmp_path)
    assert (r.code, log) == (0, []), r
    assert (tmp_path / "removal.json").read_text() == removal_text(False, False)


def test_loop_keeps_no_connection_open_between_check_ins(wine, tmp_path):
    # A pooled connection would keep WinHTTP waking up to expire it for the
    # whole interval; the agent lets go of it as soon as the answer is read.
    enrolled(tmp_path)
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
    with RawServer(answer, linger=15) as server:
        proc = wine.spawn([wine.exe("gux-agent"), "-portal", server.url], cwd=tmp_path)
        try:
            wait_until(lambda: server.client_closed, 60, "the first check-in to end")
            assert proc.poll() is None, "the loop ended"
            # Nor a thread of WinHTTP's left behind: the loop waits alone.
            [pid] = [pid for pid, argv in prefix_processes(wine)
                     if argv[0].lower().endswith("gux-agent.exe")]
            wait_until(lambda: process_status(pid)["Threads"] == "1", 15, "one thread")
        finally:
            log = stop(proc)
    assert server.client_closed == [True]
    assert log == []


def test_oversized_answers(wine, portal, tmp_path):
    enrolled(tmp_path)
    portal.push_response("checkin", 200, "{}" + " " * (8 << 20))
    portal.push_response("checkin", 500, "e" * 100000)
    r, log = run_agent(wine, portal.https_url, tmp_path)
    assert log == ['checkin: Post "%s/api/agent/checkin": reading body: answer longer than '
                   '8388608 bytes' % portal.https_url]
    r, log = run_agent(wine, portal.https_url, tmp_path)
    assert log == ["checkin: /api/agent/checkin -> 500: " + "e" * 512 + "\u2026"]
    assert (tmp_path / "removal.json").read_text() == removal_text(True, False)


# -- the deadline ------------------------------------------------------------------

def test_deadline_holds_while_headers_trickle(wine):
    # Headers that would take 200 s, one byte a second, against 3 s allowed.
    head = b"HTTP/1.1 200 OK\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
    with RawServer(head, piece=1, pause=1.0) as server:
        res = fetch(wine, server.url + "/api/agent/checkin", timeout=3)
    assert res["error"] == 'Get "%s/api/agent/checkin": timeout after 3s' % server.url, res
    assert res["seconds"] < 20  # Wine start-up included; the headers alone take 200 s


# -- directories ---------------------------------------------------------------------

def test_existing_directory_keeps_its_access(wine, portal, tmp_path):
    mine = wine.drive_c / "users" / "private-dir"
    mine.mkdir()
    mine.chmod(0o700)
    try:
        r, _ = run_agent(wine, portal.https_url, tmp_path, "-token", TOKEN, "-state",
                         wine.win_path(mine / "state.json"))
        assert r.code == 0, r
        assert (mine / "state.json").exists()
        assert mine.stat().st_mode & 0o777 == 0o700
    finally:
        for f in mine.iterdir():
            f.unlink()
        mine.rmdir()


# -- log lines and records --------------------------------------------------------------

def test_forged_log_line_stays_on_its_own_line(wine, portal, tmp_path):
    portal.push_response("enroll", 200, {"deviceId": "x\n2099/01/01 00:00:00 FORGED",
                                         "credential": "cred-f"})
    r, log = run_agent(wine, portal.https_url, tmp_path, "-token", TOKEN)
    assert r.code == 0, r
    assert log[0] == "enrolled as device x\\n2099/01/01 00:00:00 FORGED", log


def test_unchanged_records_are_not_rewritten_and_litter_goes(wine, portal, tmp_path):
    r, _ = run_agent(wine, portal.https_url, tmp_path, "-token", TOKEN)
    assert r.code == 0, r
    inodes = {n: (tmp_path / n).stat().st_ino for n in ("tray.json", "removal.json")}
    old = time.time() - 86400
    for name in ("tray.json.tmp-77-0", "removal.json.tmp-77-1", "notes.tmp-1"):
        (tmp_path / name).write_text("half")
        os.utime(tmp_path / name, (old, old))
    r, _ = run_agent(wine, portal.https_url, tmp_path)
    assert r.code == 0, r
    assert {n: (tmp_path / n).stat().st_ino for n in inodes} == inodes
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "gux-agent-state.json", "notes.tmp-1", "removal.json", "tray.json"]


def test_log_file_is_rotated(wine, tmp_path):
    log = tmp_path / "agent.log"
    (tmp_path / "agent.log.1").write_text("an older copy\n")
    log.write_bytes(b"o" * (10 << 20) + b"\n")
    r = wine.run([wine.exe("log_lines"), wine.win_path(log), "after the limit", "next"],
                 timeout=60)
    assert r.code == 0, r
    assert (tmp_path / "agent.log.1").stat().st_size == (10 << 20) + 1
    lines = log.read_bytes().decode().replace("\r", "").splitlines()
    assert [LOG_LINE.match(line).group(1) for line in lines] == ["after the limit", "next"]
