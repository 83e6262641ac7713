"""`gux-agent doctor -json` checks the way to the portal that config.json
names, step by step, under Wine: the portal double up over HTTPS with its CA
trusted, the portal down, a certificate nobody trusts, and a proxy that wants
credentials. The other checks of the report (service, data directory, ...)
fail in this bare prefix: only the network checks are asserted here. What
reaches the portal is one GET that carries none of the agent's secrets."""

import json
import shutil
import socket
import time

import pytest
from portal import Portal
from test_proxy import ConnectProxy

NETWORK = ["proxy", "name resolution", "connection", "tls", "certificate", "portal answer",
           "clock"]
TOKEN = "gux_enr_doctor-token"
BYPASS = "doctor-bypass-secret"
# The command's own bound: every network step has its deadline.
COMMAND_BOUND = 35


def data_dir(wine):
    return wine.program_data / "GuxAgent"


@pytest.fixture
def plant(wine):
    """Writes a config.json naming a portal, as an installation leaves it."""
    def write(portal_url):
        d = data_dir(wine)
        d.mkdir(parents=True, exist_ok=True)
        (d / "config.json").write_text(json.dumps(
            {"portal": portal_url, "token": TOKEN, "bypass": BYPASS}))
    yield write
    shutil.rmtree(data_dir(wine), ignore_errors=True)


def doctor(wine):
    """(exit status, {check name: (result, reason)} of the network checks, seconds)."""
    started = time.monotonic()
    r = wine.run([wine.exe("gux-agent"), "doctor", "-json"], timeout=90)
    took = time.monotonic() - started
    report = json.loads(r.out)
    assert report["failed"] == sum(c["result"] == "FAIL" for c in report["checks"]), report
    for secret in (TOKEN, BYPASS):
        assert secret not in r.out + r.err
    network = {c["name"]: (c["result"], c["reason"]) for c in report["checks"]
               if c["name"] in NETWORK}
    assert list(network) == NETWORK, report
    return r.code, network, took


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def assert_asked_nothing_of(portal):
    """One GET of the check-in, with no credential, token or bypass secret."""
    requests = portal.requests()
    assert [(q["method"], q["path"]) for q in requests] == [("GET", "/api/agent/checkin")]
    for name in ("Authorization", "x-vercel-protection-bypass", "Cookie", "Proxy-Authorization"):
        assert requests[0].header(name) is None, requests[0]["headers"]


def test_the_portal_up(wine, portal, plant):
    plant(portal.https_url)
    code, checks, _ = doctor(wine)
    assert code == 1, "the bare prefix fails the service checks"
    assert {name: result for name, (result, _) in checks.items()} == dict.fromkeys(NETWORK,
                                                                                 "PASS"), checks
    # Wine's default settings ask for auto-detection, which finds nothing here.
    assert checks["proxy"][1] == "automatic: direct (auto-detect: no configuration found)", checks
    assert checks["connection"][1].startswith("connected to localhost:%d at " %
                                              int(portal.https_url.rsplit(":", 1)[1])), checks
    # Wine 8 does not report the protocol (no WINHTTP_OPTION_SECURITY_INFO).
    assert checks["tls"][1] == "protocol not reported", checks
    assert checks["certificate"][1].startswith("trusted: localhost, expires "), checks
    assert checks["portal answer"][1].startswith("reachable: HTTP 405"), checks
    assert_asked_nothing_of(portal)


def test_the_portal_down(wine, plant):
    plant("https://localhost:%d" % closed_port())
    code, checks, took = doctor(wine)
    assert code == 1
    assert checks["connection"][0] == "FAIL", checks
    assert checks["connection"][1].startswith("cannot connect to localhost:"), checks
    for later in NETWORK[NETWORK.index("connection") + 1:]:
        assert checks[later] == ("WARN", "not reached"), checks
    assert took < COMMAND_BOUND, took


def test_a_certificate_nobody_trusts(wine, plant, tmp_path):
    with Portal(http=False, https=True, tls_dir=str(tmp_path / "tls")) as stranger:
        plant(stranger.https_url)
        code, checks, _ = doctor(wine)
        assert code == 1
        # Wine 8 ends the handshake with 12157 and no certificate flags (Windows
        # says 12175 with them): a second handshake with the certificate left
        # unchecked works, which shows it was the certificate.
        assert checks["certificate"][0] == "FAIL", checks
        assert checks["certificate"][1].startswith(
            "not trusted (refused by the system: WinHTTP error 12157"), checks
        assert "localhost" in checks["certificate"][1], checks
        assert checks["tls"][0] == "WARN", checks
        # That second handshake's request is all the stranger got: no credential.
        for q in stranger.requests():
            assert (q["method"], q["path"]) == ("GET", "/api/agent/checkin"), q
            assert q.header("Authorization") is None, q


def test_a_proxy_that_wants_credentials(wine, portal, plant):
    """Plain http to the loopback portal: Wine 8 goes on to the handshake on a
    proxy's 407 to a CONNECT (see test_proxy.py), so only a plain request's
    407 can be seen here."""
    with ConnectProxy() as proxy:
        proxy.reset(refuse=lambda method, target: True)
        r = wine.run([wine.exe("winhttp_proxy"), "set", "127.0.0.1:%d" % proxy.port])
        assert r.code == 0, r
        try:
            plant(portal.http_url)
            code, checks, _ = doctor(wine)
        finally:
            wine.run([wine.exe("winhttp_proxy"), "clear"])
        assert code == 1
        assert checks["proxy"] == ("PASS", "static proxy 127.0.0.1:%d (netsh winhttp)" %
                                   proxy.port), checks
        assert checks["name resolution"][1].startswith("proxy host 127.0.0.1 -> "), checks
        assert checks["portal answer"][0] == "FAIL", checks
        assert checks["portal answer"][1].startswith("proxy authentication required"), checks
        assert checks["clock"] == ("WARN", "not reached"), checks
        assert proxy.refused == [("GET", portal.http_url + "/api/agent/checkin")]
        assert portal.requests() == []
