"""The agent's WinHTTP client under Wine, through the http_fetch tool: HTTPS with
the portal's CA trusted by the prefix, an untrusted certificate, redirects and
the Authorization header, none from https down to http, cut and slow bodies,
and the overall deadline; and the redirects of an install job's download."""

import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "portal"))
from portal import Portal  # noqa: E402
from test_jobs import agent, results_by_id, sha256  # noqa: E402
from winehelp import fetch  # noqa: E402


@pytest.fixture(scope="module")
def other():
    """A second, plain HTTP portal: another host:port to redirect to."""
    with Portal(http=True, https=False) as p:
        yield p


@pytest.fixture
def elsewhere(other):
    other.reset()
    yield other


@pytest.mark.parametrize("method, path, headers, body", [
    ("POST", "/api/agent/checkin", ["Authorization: Bearer cred-1",
                                    "Content-Type: application/json", "X-Trace: a b,c"],
     '{"status":"online"}'),
    ("POST", "/api/agent/enroll", ["Authorization: Bearer t"], ""),
    ("GET", "/files/agent.msi?v=2", ["Authorization: Bearer t", "X-Trace: 1"], None),
], ids=["post", "empty-post", "get"])
def test_request_arrives_exactly_over_https(wine, portal, method, path, headers, body):
    portal.push_response(path, 200, "done")
    res = fetch(wine, portal.https_url + path, method, headers, body)
    assert (res["status"], res["body"], res["bodyError"]) == (200, b"done", None)
    [got] = portal.requests()
    assert (got["scheme"], got["method"], got["path"]) == ("https", method, path)
    assert got["body"] == (body or "").encode()
    for h in headers:
        name, value = h.split(": ", 1)
        assert got.header_all(name) == [value]
    if method == "POST":
        assert got.header_all("Content-Length") == [str(len(body))]
    else:
        assert got.header_all("Content-Length") == []


@pytest.mark.parametrize("status, body", [(204, ""), (401, '{"error":"unauthorized"}'),
                                          (500, "boom"), (200, "x" * (1 << 20))],
                         ids=["204", "401", "500", "1MiB"])
def test_status_and_body_pass_through(wine, portal, status, body):
    portal.push_response("/x", status, body)
    res = fetch(wine, portal.https_url + "/x")
    assert (res["status"], res["body"], res["bodyError"]) == (status, body.encode(), None)


def test_untrusted_certificate_fails(wine, tmp_path):
    with Portal(http=False, https=True, tls_dir=str(tmp_path / "tls")) as stranger:
        url = stranger.https_url + "/api/agent/checkin"
        res = fetch(wine, url, "POST", body="{}")
        assert res["error"].startswith('Post "%s": ' % url), res
        assert "secur" in res["error"].lower(), res  # WinHTTP's secure failure / channel error
        assert stranger.requests() == []


# {https}/{http}: the trusted portal's two listeners; {other}: another portal.
REDIRECTS = [
    # code, Location, where it lands, method there, Authorization kept
    (301, "{https}/a/target", "portal", "GET", True),
    (302, "/a/target", "portal", "GET", True),
    (303, "target", "portal", "GET", True),
    (307, "//{https_host}/a/target", "portal", "POST", True),
    (308, "../a/./target?q=1", "portal", "POST", True),
    # From the plain http listener: https would not go down to the other's http.
    (302, "{other}/a/target", "other", "GET", False),
    (307, "{other}/a/target", "other", "POST", False),
]


@pytest.mark.parametrize("code, location, lands, method, auth", REDIRECTS,
                         ids=["%d-%s" % (c[0], c[1]) for c in REDIRECTS])
def test_redirects(wine, portal, elsewhere, code, location, lands, method, auth):
    loc = location.format(https=portal.https_url, http=portal.http_url, other=elsewhere.http_url,
                          https_host=portal.https_url.split("//", 1)[1])
    target = portal if lands == "portal" else elsewhere
    start = portal.https_url if lands == "portal" else portal.http_url
    portal.redirect_to("/a/start", loc, status=code)
    target.push_response("/a/target", 200, "arrived")
    res = fetch(wine, start + "/a/start", "POST", ["Authorization: Bearer s3cret", "X-Trace: 7"],
                "payload")
    assert (res["status"], res["body"], res["error"]) == (200, b"arrived", None)
    got = target.requests_for("/a/target")[-1]
    assert got["method"] == method
    assert got["body"] == (b"payload" if method == "POST" else b"")
    assert got.header_all("Authorization") == (["Bearer s3cret"] if auth else [])
    assert got.header_all("X-Trace") == ["7"]
    if method == "GET":
        assert got.header_all("Content-Length") == []


@pytest.mark.parametrize("code", [302, 307, 308])
def test_no_redirect_from_https_down_to_http(wine, portal, code):
    """An https answer pointing to plain http is refused by the agent's own
    loop, not followed and not left to WinHTTP (whose refusal is a bare error
    12156); the way up from http to https is followed."""
    portal.redirect_to("/a/start", portal.http_url + "/a/target?sig=x", status=code)
    portal.push_response("/a/target", 200, "arrived")
    url = portal.https_url + "/a/start"
    res = fetch(wine, url, "POST", ["Authorization: Bearer s3cret"], "payload")
    assert res["error"] == 'Post "%s": redirect from https to http refused' % url, res
    assert res["body"] == b""
    assert [r["path"] for r in portal.requests()] == ["/a/start"]

    portal.reset()
    portal.redirect_to("/a/start", portal.https_url + "/a/target", status=code)
    portal.push_response("/a/target", 200, "arrived")
    res = fetch(wine, portal.http_url + "/a/start", "POST", body="payload")
    assert (res["status"], res["body"], res["error"]) == (200, b"arrived", None), res
    assert [r["scheme"] for r in portal.requests()] == ["http", "https"]


def test_a_plain_http_portal_is_refused_before_anything_is_sent(wine, tmp_path):
    """Neither the console agent nor `install` takes an http portal that is not
    on loopback: the credential and the jobs would travel in the clear."""
    plain = "http://portal.example.com"
    refusal = 'portal "%s": not an https:// URL (plain http:// only to a loopback host)' % plain
    data = wine.drive_c / ("plain-" + tmp_path.name)
    env = {"ProgramData": wine.win_path(data)}
    runs = {
        "console": [wine.exe("gux-agent"), "-portal", plain, "-token", "gux_enr_x", "-once"],
        "install": [wine.exe("gux-agent"), "install", "-portal", plain, "-token", "gux_enr_x"],
    }
    for name, argv in runs.items():
        r = wine.run(argv, cwd=tmp_path, env=env, timeout=60)
        assert r.code == 1, (name, r)
        assert r.err.rstrip().endswith(refusal), (name, r)
    assert not data.exists()
    assert [p.name for p in tmp_path.iterdir()] == []


@pytest.mark.parametrize("redirects, ok", [(10, True), (11, False)])
def test_redirect_limit(wine, portal, redirects, ok):
    for _ in range(redirects):
        portal.redirect_to("/loop", "/loop")
    portal.push_response("/loop", 200, "end")
    url = portal.https_url + "/loop"
    res = fetch(wine, url)
    if ok:
        assert (res["status"], res["body"]) == (200, b"end")
    else:
        assert res["error"] == 'Get "%s": stopped after 10 redirects' % url


def test_body_cut_short_keeps_what_arrived(wine, portal):
    portal.push_response("/cut", 200, "b" * 1000, drop_after_bytes=300)
    res = fetch(wine, portal.https_url + "/cut")
    assert (res["status"], res["body"], res["error"]) == (200, b"b" * 300, None)
    assert res["bodyError"].startswith('Get "%s/cut": ' % portal.https_url)


@pytest.mark.parametrize("chunk_size, chunk_delay", [(1, 0.1), (100, 20)],
                         ids=["trickle", "stall"])
def test_deadline_holds_against_a_slow_body(wine, portal, chunk_size, chunk_delay):
    # 200 bytes that take 20 s or more to arrive, against 2 s allowed.
    portal.push_response("/slow", 200, "t" * 200, chunk_size=chunk_size, chunk_delay=chunk_delay)
    res = fetch(wine, portal.https_url + "/slow", timeout=2)
    assert (res["status"], res["error"]) == (200, None)
    assert (res["bodyError"] or "").startswith('Get "%s/slow": ' % portal.https_url), res
    assert res["body"] == b"t" * len(res["body"]) and len(res["body"]) < 200
    assert res["seconds"] < 15  # Wine start-up included; the whole body takes 20 s


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_errors_before_an_answer(wine, portal):
    refused = "http://127.0.0.1:%d/api/agent/checkin" % closed_port()
    portal.push_response("/late", 200, "x", delay=5)
    cases = [
        ("POST", refused, None, ""),
        ("GET", portal.https_url + "/late", 1, "timeout"),
        ("GET", "ftp://" + portal.https_url.split("//", 1)[1] + "/x", None, "scheme"),
        ("GET", "http://[::1/x", None, "url"),
        ("GET", "http://localhost:99999/x", None, "url"),
        ("POST", "https://bad host/x", None, "url"),
        ("GET", "not a url", None, "scheme"),
    ]
    for method, url, timeout, reason in cases:
        res = fetch(wine, url, method, body="b" if method == "POST" else None, timeout=timeout)
        want = '%s "%s": ' % (method.title(), url)
        assert res["error"].startswith(want), res
        assert reason in res["error"].lower(), res
    # The ftp:// case went nowhere. The late GET may not even get through the
    # TLS handshake within its one second: the deadline now bounds that too.
    assert all(r["path"] == "/late" for r in portal.requests())


def test_downloads_follow_the_same_redirects(wine, portal, tmp_path):
    """An install job's download goes through the agent's own redirect rules on
    WinHTTP too: the final answer's body is what is hashed, ten redirects at
    most, and never from https down to plain http."""
    data = b"the final installer bytes"
    portal.add_file("/files/setup.exe", data)
    portal.push_response("/dl/once", 302, b"moved", headers={"Location": "/files/setup.exe"})
    for _ in range(11):
        portal.push_response("/dl/loop", 302, b"moved", headers={"Location": "/dl/loop"})
    down = portal.http_url + "/files/setup.exe"
    portal.push_response("/dl/down", 302, b"moved", headers={"Location": down})
    for job in ("once", "loop", "down"):
        portal.add_job(job, "install", {"installer_url": portal.https_url + "/dl/" + job,
                                        "installer_sha256": "0" * 64})

    r, log = agent(wine, portal, tmp_path)
    assert r.code == 0 and log[-1] == "handled 3 job(s)", r
    got = {job: res["result"] for job, res in results_by_id(portal).items()}
    assert got["once"] == {"error": "hash mismatch", "expected": "0" * 64, "got": sha256(data)}
    label = 'Get "%s/dl/%%s": ' % portal.https_url
    assert got["loop"] == {"error": label % "loop" + "stopped after 10 redirects"}
    assert got["down"] == {"error": label % "down" + "redirect from https to http refused"}
    assert [req["scheme"] for req in portal.requests_for("download")] == ["https"] * 14
