#!/usr/bin/python3
"""Portal double: a scriptable stand-in for the management portal the agent talks to.

It serves the agent API (enroll, checkin, job results, file downloads) over HTTP
and/or HTTPS, records every request byte for byte, and lets a test change what
it answers: interval, device config, queued jobs, update offer, files, and
one-shot canned answers (status, delay, truncated or slow bodies, redirects).

Three ways to drive it:
  * in-process:  from portal import Portal
  * over HTTP:   the same controls under /_portal/ on either listener
  * as a process: python3 portal.py --http-port 0 --https-port 0 ...
See README.md next to this file.
"""

import argparse
import base64
import collections
import datetime
import json
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = ("enroll", "checkin", "result", "download", "other")
CONTROL_PREFIX = "/_portal/"

_RESULT_RE = re.compile(r"/api/agent/jobs/([^/]+)/result$")
_UNSET = object()


# --------------------------------------------------------------------------
# TLS material
# --------------------------------------------------------------------------

_OPENSSL_CNF = """\
[ ca ]
default_ca = ca_default
[ ca_default ]
database = {d}/index.txt
new_certs_dir = {d}
serial = {d}/serial
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = no
[ policy_any ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ server_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
[ req ]
distinguished_name = req_dn
[ req_dn ]
"""


def _openssl(*args):
    proc = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.decode(errors="replace")))


def make_tls(tls_dir):
    """Create a throw-away CA and a localhost server certificate in tls_dir.

    Returns a dict with paths: ca_pem, ca_der, ca_key, server_pem, server_key.
    Certificates are valid from yesterday for a year.
    """
    os.makedirs(tls_dir, exist_ok=True)
    d = os.path.abspath(tls_dir)
    p = lambda name: os.path.join(d, name)
    cnf = p("openssl.cnf")
    with open(cnf, "w") as f:
        f.write(_OPENSSL_CNF.format(d=d))
    with open(p("index.txt"), "w"):
        pass
    with open(p("serial"), "w") as f:
        f.write("%016X\n" % (secrets.randbits(63) | (1 << 62)))

    # The two key generations dominate the run time; do them side by side.
    keygens = [
        subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:2048", "-out", p(name)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for name in ("ca.key", "server.key")
    ]
    for proc in keygens:
        _, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError("openssl genpkey failed: %s" % err.decode(errors="replace"))

    now = datetime.datetime.now(datetime.timezone.utc)
    start = (now - datetime.timedelta(days=1)).strftime("%y%m%d%H%M%SZ")
    end = (now + datetime.timedelta(days=365)).strftime("%y%m%d%H%M%SZ")
    ca_name = "/CN=Portal Double Test CA %s" % secrets.token_hex(4)
    dates = ["-startdate", start, "-enddate", end]

    _openssl("req", "-new", "-config", cnf, "-key", p("ca.key"), "-subj", ca_name, "-out", p("ca.csr"))
    _openssl("ca", "-batch", "-notext", "-config", cnf, "-selfsign", "-keyfile", p("ca.key"),
             "-in", p("ca.csr"), "-out", p("ca.pem"), "-extensions", "ca_ext", *dates)
    _openssl("req", "-new", "-config", cnf, "-key", p("server.key"), "-subj", "/CN=localhost",
             "-out", p("server.csr"))
    _openssl("ca", "-batch", "-notext", "-config", cnf, "-cert", p("ca.pem"), "-keyfile", p("ca.key"),
             "-in", p("server.csr"), "-out", p("server.pem"), "-extensions", "server_ext", *dates)
    _openssl("x509", "-in", p("ca.pem"), "-outform", "DER", "-out", p("ca.der"))
    return {
        "ca_pem": p("ca.pem"),
        "ca_der": p("ca.der"),
        "ca_key": p("ca.key"),
        "server_pem": p("server.pem"),
        "server_key": p("server.key"),
    }


# --------------------------------------------------------------------------
# Recorded requests and canned answers
# --------------------------------------------------------------------------

class Request(dict):
    """One recorded request.

    Keys: method, path (raw, with query), headers ([[name, value], ...] as
    received), body (bytes), route, scheme ("http"/"https"), client,
    job_id / job_id_raw (result route only), status (what the double answered).
    """

    def json(self):
        return json.loads(self["body"].decode("utf-8"))

    def text(self):
        return self["body"].decode("utf-8")

    def header(self, name, default=None):
        """First header with this name (case-insensitive)."""
        low = name.lower()
        for n, v in self["headers"]:
            if n.lower() == low:
                return v
        return default

    def header_all(self, name):
        low = name.lower()
        return [v for n, v in self["headers"] if n.lower() == low]

    def bearer(self):
        return _bearer(self.header("Authorization"))

    def to_wire(self):
        try:
            text = self["body"].decode("utf-8")
        except UnicodeDecodeError:
            text = None
        out = {k: v for k, v in self.items() if k != "body"}
        out["headers"] = [list(h) for h in self["headers"]]
        out["body_b64"] = base64.b64encode(self["body"]).decode("ascii")
        out["body"] = text
        return out


class Canned:
    def __init__(self, status, body=b"", headers=None, delay=0.0, drop_after_bytes=None,
                 chunk_delay=None, chunk_size=None):
        self.status = int(status)
        self.body, default_type = _encode_body(body)
        self.headers = _header_pairs(headers)
        if default_type and not any(n.lower() == "content-type" for n, _ in self.headers):
            self.headers.append(("Content-Type", default_type))
        self.delay = float(delay or 0.0)
        self.drop_after_bytes = None if drop_after_bytes is None else int(drop_after_bytes)
        self.chunk_delay = None if chunk_delay is None else float(chunk_delay)
        self.chunk_size = None if chunk_size is None else max(1, int(chunk_size))


def _encode_body(body):
    """Return (bytes, default content type) for a canned body."""
    if body is None:
        return b"", None
    if isinstance(body, (bytes, bytearray)):
        return bytes(body), ("application/octet-stream" if body else None)
    if isinstance(body, str):
        try:
            json.loads(body)
            ctype = "application/json"
        except ValueError:
            ctype = "text/plain; charset=utf-8"
        return body.encode("utf-8"), (ctype if body else None)
    return json.dumps(body).encode("utf-8"), "application/json"


def _header_pairs(headers):
    if not headers:
        return []
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


def _bearer(value):
    if not value:
        return None
    scheme, _, token = value.strip().partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def _json_object(body):
    try:
        obj = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return obj if isinstance(obj, dict) else None


def classify(method, path):
    """Route name for a raw request path (any prefix before /api/agent/ is accepted)."""
    p = path.split("?", 1)[0]
    if p.endswith("/api/agent/enroll"):
        return "enroll"
    if p.endswith("/api/agent/checkin"):
        return "checkin"
    if _RESULT_RE.search(p):
        return "result"
    if method in ("GET", "HEAD"):
        return "download"
    return "other"


# --------------------------------------------------------------------------
# The portal
# --------------------------------------------------------------------------

class Portal:
    def __init__(self, http=True, https=True, tls_dir=None, http_port=0, https_port=0,
                 interval=60, tray_visible=False, uninstall_protection=False,
                 removal_authorized=False, log=False):
        self._want_http = http
        self._want_https = https
        self._tls_dir_arg = tls_dir
        self._tls_dir = None
        self._tmp_tls = False
        self._http_port = http_port
        self._https_port = https_port
        self._log = log
        self._initial = {
            "interval": interval,
            "config": {"trayVisible": bool(tray_visible),
                       "uninstallProtection": bool(uninstall_protection),
                       "removalAuthorized": bool(removal_authorized)},
        }
        self._cond = threading.Condition()
        self._servers = []
        self._threads = []
        self._tls = None
        self.http_url = None
        self.https_url = None
        self._reset_state(keep_devices=False)

    # -- lifecycle ---------------------------------------------------------

    def start(self):
        if self._servers:
            return self
        try:
            if self._want_http:
                port = self._listen(self._http_port, None)
                self.http_url = "http://127.0.0.1:%d" % port
            if self._want_https:
                if self._tls_dir_arg:
                    self._tls_dir = self._tls_dir_arg
                else:
                    self._tls_dir = tempfile.mkdtemp(prefix="portal-tls-")
                    self._tmp_tls = True
                self._tls = make_tls(self._tls_dir)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(self._tls["server_pem"], self._tls["server_key"])
                port = self._listen(self._https_port, ctx)
                self.https_url = "https://localhost:%d" % port
        except BaseException:
            self.stop()
            raise
        return self

    def _listen(self, port, ctx):
        # "localhost" may resolve to ::1 first on the client side, so listen on
        # both loopback addresses with the same port when IPv6 is available.
        srv = _Server(("127.0.0.1", port), self, ctx, socket.AF_INET)
        self._serve(srv)
        port = srv.server_address[1]
        try:
            self._serve(_Server(("::1", port), self, ctx, socket.AF_INET6))
        except OSError:
            pass
        return port

    def _serve(self, srv):
        t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05},
                             name="portal-%s" % (srv.server_address,), daemon=True)
        self._servers.append(srv)
        self._threads.append(t)
        t.start()

    def stop(self):
        servers, self._servers = self._servers, []
        for srv in servers:
            srv.shutdown()
            srv.server_close()
            srv.drop_connections()
        for t in self._threads:
            t.join(timeout=5)
        self._threads = []
        if self._tmp_tls and self._tls_dir:
            shutil.rmtree(self._tls_dir, ignore_errors=True)
            self._tls_dir = None
            self._tmp_tls = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def ca_pem_path(self):
        return self._tls["ca_pem"] if self._tls else None

    @property
    def ca_der_path(self):
        return self._tls["ca_der"] if self._tls else None

    @property
    def tls_dir(self):
        return self._tls_dir

    def ready_info(self):
        return {"http_url": self.http_url, "https_url": self.https_url,
                "ca_pem": self.ca_pem_path, "ca_der": self.ca_der_path}

    # -- scripting ---------------------------------------------------------

    def _reset_state(self, keep_devices):
        with self._cond:
            self._interval = self._initial["interval"]
            self._config = dict(self._initial["config"])
            self._jobs = []
            self._update = None
            self._files = {}
            self._canned = collections.defaultdict(collections.deque)
            self._requests = []
            if not keep_devices:
                self._devices = []
                self._credentials = {}
                self._revoked = set()
                self._enrolled = 0
            self._cond.notify_all()

    def reset(self, keep_devices=False):
        """Back to the start-up state. keep_devices keeps issued credentials valid."""
        self._reset_state(keep_devices)

    def set_interval(self, sec):
        with self._cond:
            self._interval = sec

    def set_device_config(self, **config):
        with self._cond:
            self._config.update(config)

    def add_job(self, id, action, payload=_UNSET, raw_payload=None, catalogKey=None):
        """Queue a job for the next successful checkin.

        payload is any JSON-able value (default {}); raw_payload is JSON text
        placed verbatim, for payloads the json module would not produce.
        """
        if raw_payload is not None:
            payload_text = raw_payload
        else:
            payload_text = json.dumps({} if payload is _UNSET else payload)
        job = '{"id":%s,"action":%s,"payload":%s' % (json.dumps(id), json.dumps(action), payload_text)
        if catalogKey is not None:
            job += ',"catalogKey":%s' % json.dumps(catalogKey)
        job += "}"
        with self._cond:
            self._jobs.append(job)

    def pending_jobs(self):
        with self._cond:
            return len(self._jobs)

    def set_update(self, version, sha256, url):
        with self._cond:
            self._update = {"version": version, "sha256": sha256, "url": url}

    def clear_update(self):
        with self._cond:
            self._update = None

    def add_file(self, path, data):
        with self._cond:
            self._files[path.split("?", 1)[0]] = bytes(data)

    def push_response(self, route, status, body=b"", headers=None, delay=0.0,
                      drop_after_bytes=None, chunk_delay=None, chunk_size=None):
        """Queue a one-shot answer for a route name or an exact path ("/...").

        Queues are consumed first-in first-out before the default behaviour.
        chunk_delay splits the body into chunk_size byte groups (default: ten
        groups) and sleeps that long before each one.
        """
        if route not in ROUTES and not route.startswith("/"):
            raise ValueError("unknown route %r (use one of %s or an exact path)" % (route, ROUTES))
        canned = Canned(status, body, headers, delay, drop_after_bytes, chunk_delay, chunk_size)
        with self._cond:
            self._canned[route].append(canned)

    def redirect_to(self, route, url, status=302):
        self.push_response(route, status, b"", headers={"Location": url})

    def pending_responses(self, route):
        with self._cond:
            return len(self._canned.get(route, ()))

    def revoke(self, credential):
        with self._cond:
            self._revoked.add(credential)

    def devices(self):
        with self._cond:
            return [dict(d) for d in self._devices]

    def requests(self):
        with self._cond:
            return list(self._requests)

    def requests_for(self, route):
        with self._cond:
            return [r for r in self._requests if _matches(r, route)]

    def wait_for(self, route, count=1, timeout=10.0):
        """Block until at least count requests for route were received; return them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._requests if _matches(r, route)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("portal: %d/%d %s requests after %.1fs; saw %s" % (
                        len(found), count, route, timeout,
                        [(r["method"], r["path"]) for r in self._requests]))
                self._cond.wait(left)

    # -- request handling (called from server threads) ---------------------

    def _record(self, req):
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()

    def _take_canned(self, req):
        path = req["path"]
        keys = (path, path.split("?", 1)[0], req["route"])
        with self._cond:
            for key in keys:
                q = self._canned.get(key)
                if q:
                    return q.popleft()
        return None

    def _answer(self, req):
        """Default behaviour: returns (status, body bytes, headers)."""
        route, method, body = req["route"], req["method"], req["body"]
        if route in ("enroll", "checkin", "result") and method != "POST":
            return _json_answer(405, {"error": "method not allowed"})
        if route == "enroll":
            token = req.bearer()
            if token is None:
                return _json_answer(401, {"error": "unauthorized"})
            info = _json_object(body)
            if info is None:
                return _json_answer(400, {"error": "bad request"})
            with self._cond:
                self._enrolled += 1
                n = self._enrolled
                dev = {"deviceId": "dev-%d" % n, "credential": "cred-%d" % n,
                       "enrollmentToken": token, "hostname": info.get("hostname"),
                       "os_version": info.get("os_version"),
                       "agent_version": info.get("agent_version")}
                self._devices.append(dev)
                self._credentials[dev["credential"]] = dev["deviceId"]
                answer = '{"deviceId":%s,"credential":%s,"checkinIntervalSec":%s}' % (
                    json.dumps(dev["deviceId"]), json.dumps(dev["credential"]),
                    json.dumps(self._interval))
            return 200, answer.encode(), [("Content-Type", "application/json")]
        if route == "checkin":
            cred = req.bearer()
            with self._cond:
                known = cred in self._credentials and cred not in self._revoked
            if not known:
                return _json_answer(401, {"error": "unauthorized"})
            if _json_object(body) is None:
                return _json_answer(400, {"error": "bad request"})
            with self._cond:
                jobs, self._jobs = self._jobs, []
                answer = '{"checkinIntervalSec":%s,"config":%s,"jobs":[%s],"update":%s}' % (
                    json.dumps(self._interval), json.dumps(self._config), ",".join(jobs),
                    json.dumps(self._update))
            return 200, answer.encode(), [("Content-Type", "application/json")]
        if route == "result":
            if _json_object(body) is None:
                return _json_answer(400, {"error": "bad request"})
            return _json_answer(200, {})
        if route == "download":
            with self._cond:
                data = self._files.get(req["path"].split("?", 1)[0])
            if data is not None:
                return 200, data, [("Content-Type", "application/octet-stream")]
        return _json_answer(404, {"error": "not found"})

    # -- control API over HTTP ---------------------------------------------

    def _control(self, method, path, body):
        name = path.split("?", 1)[0][len(CONTROL_PREFIX):].strip("/")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        if method == "GET" and name == "requests":
            reqs = self.requests_for(query["route"][0]) if "route" in query else self.requests()
            return _json_answer(200, [r.to_wire() for r in reqs])
        if method == "GET" and name == "devices":
            return _json_answer(200, self.devices())
        if method == "GET" and name == "info":
            return _json_answer(200, self.ready_info())
        if method != "POST":
            return _json_answer(404, {"error": "unknown control %s %s" % (method, name)})
        try:
            arg = json.loads(body.decode("utf-8")) if body.strip() else None
        except ValueError as e:
            return _json_answer(400, {"error": "bad JSON: %s" % e})
        try:
            if name == "interval":
                self.set_interval(arg["sec"])
            elif name == "config":
                self.set_device_config(**arg)
            elif name == "jobs":
                for job in (arg if isinstance(arg, list) else [arg]):
                    self.add_job(job["id"], job["action"], payload=job.get("payload", _UNSET),
                                 raw_payload=job.get("raw_payload"),
                                 catalogKey=job.get("catalogKey"))
            elif name == "update":
                if arg is None:
                    self.clear_update()
                else:
                    self.set_update(arg["version"], arg["sha256"], arg["url"])
            elif name == "files":
                self.add_file(arg["path"], base64.b64decode(arg["data_b64"]))
            elif name == "respond":
                body = base64.b64decode(arg["body_b64"]) if "body_b64" in arg else arg.get("body", b"")
                self.push_response(arg["route"], arg["status"], body, arg.get("headers"),
                                   arg.get("delay", 0.0), arg.get("drop_after_bytes"),
                                   arg.get("chunk_delay"), arg.get("chunk_size"))
            elif name == "redirect":
                self.redirect_to(arg["route"], arg["url"], arg.get("status", 302))
            elif name == "revoke":
                self.revoke(arg["credential"])
            elif name == "reset":
                self.reset(keep_devices=bool((arg or {}).get("keep_devices")))
            else:
                return _json_answer(404, {"error": "unknown control %s" % name})
        except (KeyError, TypeError, ValueError) as e:
            return _json_answer(400, {"error": "%s: %r" % (type(e).__name__, e)})
        return _json_answer(200, {"ok": True})

    def _logline(self, text):
        if self._log:
            sys.stderr.write("portal: %s\n" % text)
            sys.stderr.flush()


def _matches(req, route):
    if route.startswith("/"):
        return req["path"] == route or req["path"].split("?", 1)[0] == route
    return req["route"] == route


def _json_answer(status, obj):
    return status, json.dumps(obj).encode(), [("Content-Type", "application/json")]


# --------------------------------------------------------------------------
# HTTP plumbing
# --------------------------------------------------------------------------

class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, addr, portal, ssl_ctx, family):
        self.address_family = family
        self.portal = portal
        self.ssl_ctx = ssl_ctx
        self.scheme = "https" if ssl_ctx else "http"
        self._conns = set()
        self._conns_lock = threading.Lock()
        super().__init__(addr, _Handler)

    def server_bind(self):
        # HTTPServer.server_bind does a reverse DNS lookup; not wanted here.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        # TLS handshake runs here, in the connection's own thread, so a silent
        # client cannot stall the accept loop.
        conn = request
        self._track(conn, True)
        try:
            if self.ssl_ctx:
                request.settimeout(30)
                try:
                    conn = self.ssl_ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.portal._logline("%s TLS handshake failed: %s" % (client_address[0], e))
                    return
                self._track(request, False)
                self._track(conn, True)
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            self._track(conn, False)
            if conn is not request:
                for op in (lambda: conn.shutdown(socket.SHUT_RDWR), conn.close):
                    try:
                        op()
                    except OSError:
                        pass

    def _track(self, conn, add):
        with self._conns_lock:
            (self._conns.add if add else self._conns.discard)(conn)

    def drop_connections(self):
        with self._conns_lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        self.portal._logline("%s connection error: %s: %s" % (client_address[0], type(e).__name__, e))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PortalDouble/1.0"
    sys_version = ""
    timeout = 60  # idle keep-alive connections are closed after this long

    def log_message(self, fmt, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (OSError, ssl.SSLError) as e:  # client went away mid-request or mid-answer
            self.close_connection = True
            self.server.portal._logline("%s dropped: %s: %s" % (
                self.client_address[0], type(e).__name__, e))

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(65537)
        length = self.headers.get("Content-Length")
        if length:
            return self.rfile.read(int(length))
        return b""

    def _dispatch(self):
        portal = self.server.portal
        body = self._read_body()
        method, path = self.command, self.path

        if path.startswith(CONTROL_PREFIX):
            status, data, headers = portal._control(method, path, body)
            portal._logline("control %s %s -> %d" % (method, path, status))
            self._send(status, data, headers)
            return

        route = classify(method, path)
        req = Request(method=method, path=path, headers=[[n, v] for n, v in self.headers.items()],
                      body=body, route=route, scheme=self.server.scheme,
                      client=self.client_address[0], time=time.time(), status=None)
        if route == "result":
            raw = _RESULT_RE.search(path.split("?", 1)[0]).group(1)
            req["job_id_raw"] = raw
            req["job_id"] = urllib.parse.unquote(raw)

        canned = portal._take_canned(req)
        if canned is not None:
            req["status"] = canned.status
            portal._record(req)
            portal._logline("%s %s %s -> %d (canned %s)" % (req["scheme"], method, path, canned.status, route))
            self._send(canned.status, canned.body, canned.headers, canned.delay,
                       canned.drop_after_bytes, canned.chunk_delay, canned.chunk_size)
            return
        # Record before answering so waiters see the request even if the answer is slow.
        status, data, headers = portal._answer(req)
        req["status"] = status
        portal._record(req)
        portal._logline("%s %s %s -> %d (%s)" % (req["scheme"], method, path, status, route))
        self._send(status, data, headers)

    def _send(self, status, body, headers, delay=0.0, drop_after=None, chunk_delay=None, chunk_size=None):
        if delay:
            time.sleep(delay)
        self.send_response(status)
        for n, v in headers:
            if n.lower() != "content-length":
                self.send_header(n, v)
        if not (100 <= status < 200 or status in (204, 304)):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if drop_after is not None:
            body = body[:drop_after]
            self.close_connection = True
        if chunk_delay:
            step = chunk_size or max(1, -(-len(body) // 10))
            for i in range(0, len(body), step):
                time.sleep(chunk_delay)
                self.wfile.write(body[i:i + step])
        elif body:
            self.wfile.write(body)


# --------------------------------------------------------------------------
# Command line
# --------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description="Portal double for agent tests.")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--no-http", action="store_true")
    ap.add_argument("--no-https", action="store_true")
    ap.add_argument("--tls-dir")
    ap.add_argument("--ready-file")
    ap.add_argument("--interval", type=int, default=60)
    ap.add_argument("--tray-visible", action="store_true")
    ap.add_argument("--uninstall-protection", action="store_true")
    ap.add_argument("--removal-authorized", action="store_true")
    args = ap.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    portal = Portal(http=not args.no_http, https=not args.no_https, tls_dir=args.tls_dir,
                    http_port=args.http_port, https_port=args.https_port,
                    interval=args.interval, tray_visible=args.tray_visible,
                    uninstall_protection=args.uninstall_protection,
                    removal_authorized=args.removal_authorized, log=True)
    portal.start()
    try:
        line = json.dumps(portal.ready_info())
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(line + "\n")
            os.replace(tmp, args.ready_file)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        while not stop.wait(0.2):
            pass
    finally:
        portal.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
