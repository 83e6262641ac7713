"""The agent behind a corporate proxy under Wine: a small CONNECT proxy on
loopback set as the machine's WinHTTP proxy (winhttp_proxy, what `netsh winhttp
set proxy` does on Windows). Check-ins and an install job's download go
through it, the portal's certificate is still verified through the tunnel,
and a proxy that wants credentials gives "proxy authentication required"."""

import select
import socket
import threading
import time

import pytest
from portal import Portal
from test_jobs import TOKEN, results_by_id, sha256
from winehelp import fetch, log_messages

AUTH_REQUIRED = "proxy authentication required"


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1: CONNECT tunnels and plain requests in
    absolute form, forwarded to loopback targets only. It keeps what it
    forwarded (("CONNECT", "host:port") or (method, URL)), and answers 407
    instead to the requests `refuse` picks (method, target -> bool)."""

    def __init__(self):
        self.forwarded = []
        self.refused = []
        self.refuse = None
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def reset(self, refuse=None):
        with self._lock:
            self.forwarded, self.refused = [], []
            self.refuse = refuse

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, client):
        with client:
            client.settimeout(20)
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(65536)
                if not data:
                    return
                head += data
            head, rest = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            if target.startswith("/"):
                target = "http://%s%s" % (self._host_header(lines[1:]), target)
            what = (method, target)
            with self._lock:
                refuse = bool(self.refuse and self.refuse(*what))
                (self.refused if refuse else self.forwarded).append(what)
            if refuse:
                body = b"credentials needed"
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) +
                               body)
                return
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                upstream = self._connect(host, int(port))
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                # Sent on in origin form without the proxy's own headers. (Wine
                # 8 already sends it in origin form, the server named by Host.)
                path = "/" + target.split("/", 3)[3] if target.startswith("http://") else target
                host, _, port = self._host_header(lines[1:]).rpartition(":")
                upstream = self._connect(host, int(port or 80))
                kept = [h for h in lines[1:] if not h.lower().startswith("proxy-")]
                request = ["%s %s %s" % (method, path, lines[0].rsplit(" ", 1)[1])] + kept
                upstream.sendall("\r\n".join(request).encode("latin-1") + b"\r\n\r\n")
            with upstream:
                if rest:
                    upstream.sendall(rest)
                self._pipe(client, upstream)

    @staticmethod
    def _host_header(headers):
        return next(h.split(":", 1)[1].strip() for h in headers if h.lower().startswith("host:"))

    @staticmethod
    def _connect(host, port):
        # Loopback only: nothing this proxy forwards may leave the machine.
        assert host in ("localhost", "127.0.0.1", "[::1]"), host
        return socket.create_connection((host.strip("[]"), port), timeout=20)

    @staticmethod
    def _pipe(a, b):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([a, b], [], [], 1)
            for src in ready:
                data = src.recv(65536)
                if not data:
                    return
                (b if src is a else a).sendall(data)


@pytest.fixture(scope="module")
def proxy(wine):
    with ConnectProxy() as p:
        r = wine.run([wine.exe("winhttp_proxy"), "set", "127.0.0.1:%d" % p.port])
        assert r.code == 0, r
        try:
            yield p
        finally:
            wine.run([wine.exe("winhttp_proxy"), "clear"])


@pytest.fixture
def through(proxy):
    proxy.reset()
    yield proxy


def agent(wine, url, cwd):
    """One -once run of the console agent for the portal at `url`, in `cwd`;
    (result, log messages)."""
    r = wine.run([wine.exe("gux-agent"), "-portal", url, "-token", TOKEN, "-once"], timeout=120,
                 cwd=cwd)
    return r, log_messages(r.err)


def test_checkins_and_downloads_go_through_the_proxy(wine, portal, through, tmp_path):
    stub = wine.exe("installer_stub").read_bytes()
    portal.add_file("/files/setup.exe", stub)
    # Wine 8 writes the request line inside the tunnel in absolute form.
    portal.add_file(portal.https_url + "/files/setup.exe", stub)
    portal.add_job("via-proxy", "install", {"installer_url": portal.https_url + "/files/setup.exe",
                                            "installer_sha256": sha256(stub)})
    r, log = agent(wine, portal.https_url, tmp_path)
    assert r.code == 0 and log == ["enrolled as device dev-1", "handled 1 job(s)"], r
    assert results_by_id(portal)["via-proxy"]["status"] == "succeeded"

    # Enroll, check-in, the download and the result: each one tunnel to the portal.
    host = portal.https_url.split("//", 1)[1]
    assert through.forwarded == [("CONNECT", host)] * 4
    assert [req["route"] for req in portal.requests()] == ["enroll", "checkin", "download",
                                                           "result"]


def test_plain_http_goes_through_the_proxy(wine, portal, through):
    portal.push_response("/x", 200, "proxied")
    url = portal.http_url + "/x?q=1"
    res = fetch(wine, url, "POST", ["Authorization: Bearer t"], "body")
    assert (res["status"], res["body"], res["error"]) == (200, b"proxied", None), res
    assert through.forwarded == [("POST", url)]
    [got] = portal.requests()
    assert (got["path"], got["body"], got.header("Authorization")) == ("/x?q=1", b"body",
                                                                      "Bearer t")


def test_the_portals_certificate_is_still_verified(wine, through, tmp_path):
    with Portal(http=False, https=True, tls_dir=str(tmp_path / "tls")) as stranger:
        url = stranger.https_url + "/api/agent/checkin"
        res = fetch(wine, url, "POST", body="{}")
        assert res["error"].startswith('Post "%s": ' % url), res
        assert "secur" in res["error"].lower(), res
        assert stranger.requests() == []
        assert through.forwarded == [("CONNECT", url.split("/")[2])]


@pytest.mark.parametrize("scheme", [
    pytest.param("https", marks=pytest.mark.xfail(
        strict=True, reason="Wine 8 reads no status from a refused CONNECT: it goes on to the "
        "TLS handshake on the proxy's answer and fails with 12157, the request holding no "
        "status; Windows answers the request with the 407")),
    "http"])
def test_a_proxy_that_wants_credentials(wine, portal, through, scheme):
    """Its 407 answers the CONNECT of an https request, or a plain request
    itself; either way it is named, and nothing reaches the portal."""
    through.reset(refuse=lambda method, target: True)
    url = getattr(portal, scheme + "_url") + "/api/agent/checkin"
    res = fetch(wine, url, "POST", ["Authorization: Bearer t"], "{}")
    assert len(through.refused) == 1 and portal.requests() == []
    assert res["error"] == 'Post "%s": %s' % (url, AUTH_REQUIRED), res


def test_agent_behind_a_proxy_that_wants_credentials(wine, portal, through, tmp_path):
    """The check-in and an install job's download both say why they failed.
    Plain http to the loopback portal: under Wine only a plain request's 407
    can be seen (see above)."""
    r, log = agent(wine, portal.http_url, tmp_path)
    assert r.code == 0 and log == ["enrolled as device dev-1"], r

    through.reset(refuse=lambda method, target: True)
    r, log = agent(wine, portal.http_url, tmp_path)
    checkin = portal.http_url + "/api/agent/checkin"
    assert log == ['checkin: Post "%s": %s' % (checkin, AUTH_REQUIRED)], r
    assert [req["route"] for req in portal.requests()] == ["enroll", "checkin"]

    # The check-in goes through; only the download is refused.
    download = portal.http_url + "/files/setup.exe"
    through.reset(refuse=lambda method, target: target == download)
    portal.add_job("refused", "install", {"installer_url": download,
                                          "installer_sha256": "0" * 64})
    r, log = agent(wine, portal.http_url, tmp_path)
    assert log == ["handled 1 job(s)"], r
    assert results_by_id(portal)["refused"] == {
        "status": "failed", "result": {"error": 'Get "%s": %s' % (download, AUTH_REQUIRED)}}
    assert through.refused == [("GET", download)]
