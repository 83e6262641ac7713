"""Tests for the portal double, run against real listeners."""

import base64
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from portal import Portal  # noqa: E402

ENROLL_BODY = b'{"agent_version":"0.1.11","hostname":"WIN-TEST","os_version":"10.0.19045"}\n'
CHECKIN_BODY = b'{"agent_version":"0.1.11","status":"online"}\n'


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    with Portal(http=True, https=True, tls_dir=str(tmp_path_factory.mktemp("tls"))) as p:
        yield p


@pytest.fixture
def portal(shared):
    shared.reset()
    yield shared


def connect(url, timeout=5, ca=None):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=ca)
        return http.client.HTTPSConnection(u.hostname, u.port, timeout=timeout, context=ctx)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)


def call(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    return resp.status, resp, resp.read()


def once(portal, method, path, body=None, headers=None, **kw):
    conn = connect(portal.http_url, **kw)
    try:
        return call(conn, method, path, body, headers)
    finally:
        conn.close()


def enroll(conn, prefix=""):
    status, _, data = call(conn, "POST", prefix + "/api/agent/enroll", ENROLL_BODY,
                           {"Authorization": "Bearer enr-tok", "Content-Type": "application/json"})
    assert status == 200
    return json.loads(data)


def checkin(conn, cred, prefix=""):
    return call(conn, "POST", prefix + "/api/agent/checkin", CHECKIN_BODY,
                {"Authorization": "Bearer " + cred, "Content-Type": "application/json"})


def test_enroll_checkin_result_flow_on_one_keepalive_connection(portal):
    portal.set_interval(7)
    portal.set_device_config(trayVisible=True, removalAuthorized=True)
    portal.add_job("j 1", "install", payload={"pkg": "x", "args": [1, None]}, catalogKey="cat-x")
    portal.add_job("j2", "run", raw_payload='{"big":12345678901234567890}')
    portal.set_update("0.1.12", "ab" * 32, "https://localhost/files/gux-agent-0.1.12.exe")

    conn = connect(portal.http_url)
    status, _, data = call(conn, "POST", "/pfx/api/agent/enroll", ENROLL_BODY,
                           {"Authorization": "Bearer enr-tok", "Content-Type": "application/json",
                            "x-vercel-protection-bypass": "s3cret"})
    assert (status, json.loads(data)) == (200, {"deviceId": "dev-1", "credential": "cred-1",
                                                "checkinIntervalSec": 7})
    sock = conn.sock

    status, resp, data = checkin(conn, "cred-1", "/pfx")
    assert status == 200 and resp.getheader("Content-Type") == "application/json"
    assert data.decode().count("12345678901234567890") == 1  # raw payload passed through untouched
    assert json.loads(data) == {
        "checkinIntervalSec": 7,
        "config": {"trayVisible": True, "uninstallProtection": False, "removalAuthorized": True},
        "jobs": [{"id": "j 1", "action": "install", "payload": {"pkg": "x", "args": [1, None]},
                  "catalogKey": "cat-x"},
                 {"id": "j2", "action": "run", "payload": {"big": 12345678901234567890}}],
        "update": {"version": "0.1.12", "sha256": "ab" * 32,
                   "url": "https://localhost/files/gux-agent-0.1.12.exe"},
    }
    portal.clear_update()
    status, _, data = checkin(conn, "cred-1", "/pfx")
    assert json.loads(data)["jobs"] == [] and json.loads(data)["update"] is None

    result = b'{"result":{"exitCode":0},"status":"succeeded","vendor_ids":["v1"]}'
    status, _, data = call(conn, "POST", "/pfx/api/agent/jobs/j%201/result", result,
                           {"Authorization": "Bearer cred-1", "Content-Type": "application/json"})
    assert (status, data) == (200, b"{}")
    assert conn.sock is sock, "connection was not kept alive"
    conn.close()

    # Second enrollment gets fresh identifiers.
    assert once(portal, "POST", "/api/agent/enroll", ENROLL_BODY,
                {"Authorization": "Bearer t"})[2] == b'{"deviceId":"dev-2","credential":"cred-2","checkinIntervalSec":7}'

    reqs = portal.requests()
    assert [(r["method"], r["path"], r["route"], r["status"]) for r in reqs] == [
        ("POST", "/pfx/api/agent/enroll", "enroll", 200),
        ("POST", "/pfx/api/agent/checkin", "checkin", 200),
        ("POST", "/pfx/api/agent/checkin", "checkin", 200),
        ("POST", "/pfx/api/agent/jobs/j%201/result", "result", 200),
        ("POST", "/api/agent/enroll", "enroll", 200),
    ]
    first = reqs[0]
    assert first["body"] == ENROLL_BODY
    assert [n for n, _ in first["headers"]] == ["Host", "Accept-Encoding", "Content-Length",
                                                "Authorization", "Content-Type",
                                                "x-vercel-protection-bypass"]
    assert first.header("X-VERCEL-PROTECTION-BYPASS") == "s3cret" and first.bearer() == "enr-tok"
    res = portal.requests_for("result")[0]
    assert (res["job_id_raw"], res["job_id"], res.json()["vendor_ids"]) == ("j%201", "j 1", ["v1"])
    assert [d["hostname"] for d in portal.devices()] == ["WIN-TEST", "WIN-TEST"]


@pytest.mark.parametrize("headers", [
    {"Authorization": "Bearer cred-999"},
    {"Authorization": "Bearer cred-1"},   # revoked below
    {"Authorization": "cred-1"},          # no Bearer scheme
    {},
])
def test_checkin_with_bad_credential_is_401(portal, headers):
    conn = connect(portal.http_url)
    enroll(conn)
    portal.revoke("cred-1")
    status, _, data = call(conn, "POST", "/api/agent/checkin", CHECKIN_BODY, headers)
    assert (status, json.loads(data)) == (401, {"error": "unauthorized"})
    # The connection stays usable after an error answer.
    assert enroll(conn)["credential"] == "cred-2" and checkin(conn, "cred-2")[0] == 200


def test_canned_answers_are_one_shot_fifo_and_exact_path_wins(portal):
    cred = enroll(connect(portal.http_url))["credential"]
    portal.push_response("checkin", 503, "busy", headers={"Retry-After": "3"})
    portal.push_response("checkin", 500, {"error": "boom"})
    portal.push_response("/api/agent/checkin", 429, b"")
    portal.redirect_to("download", "https://elsewhere.test/f.exe", status=307)

    conn = connect(portal.http_url)
    seen = []
    for _ in range(4):
        status, resp, data = checkin(conn, cred)
        seen.append((status, resp.getheader("Retry-After"), resp.getheader("Content-Type"), data))
    assert seen == [
        (429, None, None, b""),
        (503, "3", "text/plain; charset=utf-8", b"busy"),
        (500, None, "application/json", b'{"error": "boom"}'),
        (200, None, "application/json", seen[3][3]),
    ]
    status, resp, _ = call(conn, "GET", "/files/a.exe")
    assert (status, resp.getheader("Location")) == (307, "https://elsewhere.test/f.exe")
    assert [r["status"] for r in portal.requests_for("checkin")] == [429, 503, 500, 200]


def test_delay_and_slow_body_still_deliver_everything(portal):
    payload = bytes(range(200))
    portal.push_response("download", 200, payload, delay=0.3)
    portal.push_response("download", 200, payload, chunk_delay=0.05, chunk_size=50)
    conn = connect(portal.http_url)
    for minimum in (0.3, 0.2):
        t0 = time.monotonic()
        status, resp, data = call(conn, "GET", "/files/x.bin")
        assert (status, data) == (200, payload)
        assert resp.getheader("Content-Type") == "application/octet-stream"
        assert time.monotonic() - t0 >= minimum


def test_delay_longer_than_client_timeout(portal):
    portal.push_response("checkin", 200, "{}", delay=0.5)
    with pytest.raises(socket.timeout):
        once(portal, "POST", "/api/agent/checkin", CHECKIN_BODY, timeout=0.1)
    # The server thread that was still sleeping must not take the listener down.
    time.sleep(0.5)
    assert once(portal, "GET", "/nothing")[0] == 404


def test_drop_after_bytes_truncates_body_and_server_survives(portal):
    portal.add_file("/files/gux-agent-0.1.12.exe", b"MZ" + b"\0" * 998)
    portal.push_response("/files/gux-agent-0.1.12.exe", 200, b"MZ" + b"\1" * 998, drop_after_bytes=100)
    conn = connect(portal.http_url)
    conn.request("GET", "/files/gux-agent-0.1.12.exe")
    resp = conn.getresponse()
    assert resp.getheader("Content-Length") == "1000"
    with pytest.raises(http.client.IncompleteRead) as e:
        resp.read()
    assert len(e.value.partial) == 100
    status, _, data = once(portal, "GET", "/files/gux-agent-0.1.12.exe")
    assert (status, data) == (200, b"MZ" + b"\0" * 998)


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/files/a.bin", 200, b"\x00\xffdata"),
    ("GET", "/files/a.bin?sig=1", 200, b"\x00\xffdata"),
    ("HEAD", "/files/a.bin", 200, b""),
    ("GET", "/files/missing.bin", 404, b'{"error": "not found"}'),
    ("GET", "/api/agent/enroll", 405, b'{"error": "method not allowed"}'),
    ("POST", "/api/agent/enroll", 400, b'{"error": "bad request"}'),  # body is not JSON
])
def test_default_answers(portal, method, path, status, body):
    portal.add_file("/files/a.bin", b"\x00\xffdata")
    got = once(portal, method, path, b"not json" if method == "POST" else None,
               {"Authorization": "Bearer t"})
    assert (got[0], got[2]) == (status, body)
    if method == "HEAD":
        assert got[1].getheader("Content-Length") == "6"


def test_https_is_verifiable_for_localhost_with_the_generated_ca(portal):
    conn = connect(portal.https_url, ca=portal.ca_pem_path)
    assert portal.https_url.startswith("https://localhost:")
    assert enroll(conn)["credential"] == "cred-1"
    cert = conn.sock.getpeercert()
    assert ("DNS", "localhost") in cert["subjectAltName"]
    assert ssl.cert_time_to_seconds(cert["notBefore"]) < time.time() - 12 * 3600
    assert ssl.cert_time_to_seconds(cert["notAfter"]) > time.time() + 300 * 86400
    assert portal.requests()[0]["scheme"] == "https"

    with open(portal.ca_pem_path) as f, open(portal.ca_der_path, "rb") as g:
        assert ssl.PEM_cert_to_DER_cert(f.read()) == g.read()
    ext = subprocess.run(["openssl", "x509", "-in", portal.ca_pem_path, "-noout", "-ext",
                          "basicConstraints,keyUsage"], capture_output=True, text=True).stdout
    assert "CA:TRUE" in ext and "Certificate Sign" in ext

    # Without the CA the handshake must fail, and a garbage handshake must not hurt the server.
    with pytest.raises(ssl.SSLCertVerificationError):
        enroll(connect(portal.https_url))
    port = urllib.parse.urlsplit(portal.https_url).port
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        s.settimeout(2)
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
    assert enroll(connect(portal.https_url, ca=portal.ca_pem_path))["credential"] == "cred-2"


def test_wait_for(portal):
    threading.Timer(0.1, lambda: once(portal, "GET", "/files/late")).start()
    assert [r["path"] for r in portal.wait_for("download", 1, timeout=5)] == ["/files/late"]
    with pytest.raises(TimeoutError):
        portal.wait_for("checkin", 1, timeout=0.05)


def test_http_control_api(portal):
    def control(name, arg=None):
        status, _, data = once(portal, "POST", "/_portal/" + name,
                               None if arg is None else json.dumps(arg))
        assert status == 200, data

    control("interval", {"sec": 5})
    control("config", {"uninstallProtection": True})
    control("jobs", {"id": "j1", "action": "uninstall", "raw_payload": '{"a":1.50}'})
    control("update", {"version": "9.9.9", "sha256": "00", "url": "u"})
    control("files", {"path": "/f.bin", "data_b64": base64.b64encode(b"\xfe\xff").decode()})
    control("respond", {"route": "result", "status": 502, "body": "bad gw", "delay": 0.01,
                        "headers": {"X-Test": "1"}})

    conn = connect(portal.http_url)
    cred = enroll(conn)["credential"]
    data = checkin(conn, cred)[2]
    assert b'"payload":{"a":1.50}' in data
    assert json.loads(data)["checkinIntervalSec"] == 5
    assert json.loads(data)["config"]["uninstallProtection"] is True
    assert json.loads(data)["update"]["version"] == "9.9.9"
    assert call(conn, "GET", "/f.bin")[2] == b"\xfe\xff"
    status, resp, data = call(conn, "POST", "/api/agent/jobs/j1/result", b"\xff",
                              {"Authorization": "Bearer " + cred})
    assert (status, resp.getheader("X-Test"), data) == (502, "1", b"bad gw")

    status, _, data = once(portal, "GET", "/_portal/requests")
    wire = json.loads(data)
    assert [r["route"] for r in wire] == ["enroll", "checkin", "download", "result"]
    assert wire[0]["body"] == ENROLL_BODY.decode()
    assert ["Authorization", "Bearer enr-tok"] in wire[0]["headers"]
    assert (wire[3]["body"], base64.b64decode(wire[3]["body_b64"])) == (None, b"\xff")
    assert json.loads(once(portal, "GET", "/_portal/requests?route=checkin")[2])[0]["status"] == 200

    control("revoke", {"credential": cred})
    assert checkin(conn, cred)[0] == 401
    control("reset")
    assert json.loads(once(portal, "GET", "/_portal/requests")[2]) == []
    assert once(portal, "POST", "/_portal/nonsense", "{}")[0] == 404
    assert once(portal, "POST", "/_portal/interval", "{}")[0] == 400


def test_cli_prints_ready_line_serves_and_exits_cleanly_on_sigterm(tmp_path):
    ready = tmp_path / "ready.json"
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "portal.py"), "--http-port", "0", "--https-port", "0",
         "--tls-dir", str(tmp_path / "tls"), "--ready-file", str(ready), "--interval", "3",
         "--tray-visible"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        assert json.loads(ready.read_text()) == info
        assert os.path.exists(info["ca_der"])
        conn = connect(info["https_url"], ca=info["ca_pem"])
        cred = enroll(conn)["credential"]
        data = json.loads(checkin(conn, cred)[2])
        assert data["checkinIntervalSec"] == 3 and data["config"]["trayVisible"] is True
        conn.close()
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert "POST /api/agent/checkin -> 200" in err
