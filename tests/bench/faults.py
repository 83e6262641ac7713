"""The fault table: the console agent against every answer a portal or network
can give, natively and under Wine. Prints one Markdown table and writes it to
build/bench/faults.md. Run through scripts/faults.

Between the agent and the portal double sits a small raw-socket HTTP front: it
passes requests on to the double, or answers a check-in with the fault under
test (reset, silence, trickle, huge or malformed bodies, 401, redirects). Each
row starts from an enrolled state at a 1-second interval and records: whether
the agent still runs, its log lines for the failure (count, longest), whether
it checked in again once the fault was gone, and whether every record file is
whole JSON with no temporary file left.

    scripts/faults [--only native|wine] [--cases NAME ...] [--kills N]
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

from benchlib import NATIVE, OUT, WINDOWS_EXE, Portal, scratch_dir, stop, write_table

MB = 1000 * 1000
TOKEN = "gux_enr_faults"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


# -- the front -------------------------------------------------------------------

def _rst_close(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class Front:
    """HTTP/1.1 on a raw socket: forwards to the portal double unless a fault is set."""

    def __init__(self, upstream_port, tls_context=None):
        self.upstream_port = upstream_port
        self.tls = tls_context
        self.fault = None  # applies to check-ins while set
        self.other_auth = []  # Authorization values seen by the other host
        self.lock = threading.Lock()
        self.log = []  # (time, route, what)
        self.sock = None
        self.port = 0
        self.listen()

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(16)
        self.port = s.getsockname()[1]
        self.sock = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def refuse(self):
        s, self.sock = self.sock, None
        s.shutdown(socket.SHUT_RDWR)
        s.close()

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            if self.tls:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_request(conn, buf):
        while b"\r\n\r\n" not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
        length = int(next((v for k, v in headers if k.lower() == "content-length"), "0"))
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None, b""
            rest += chunk
        return (method, path, headers, rest[:length]), rest[length:]

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                req, buf = self._read_request(conn, buf)
                if req is None:
                    return
                method, path, headers, body = req
                route = path.split("?")[0].rsplit("/", 1)[-1]
                with self.lock:
                    fault = self.fault if route == "checkin" else None
                    self.log.append((time.time(), route, fault or "passed"))
                if fault is None:
                    self._forward(conn, method, path, headers, body)
                    continue
                if not self._fault(conn, fault, path):
                    return
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _forward(self, conn, method, path, headers, body):
        up = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=30)
        hop = {"connection", "keep-alive", "transfer-encoding", "host", "content-length"}
        up.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        up.putheader("Host", "127.0.0.1:%d" % self.upstream_port)
        for k, v in headers:
            if k.lower() not in hop:
                up.putheader(k, v)
        up.putheader("Content-Length", str(len(body)))
        up.endheaders(body)
        resp = up.getresponse()
        data = resp.read()
        up.close()
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d"
                     b"\r\n\r\n" % (resp.status, resp.reason.encode(), len(data)) + data)

    def _fault(self, conn, fault, path):
        """Answers with the fault; False when the connection is done."""
        def answer(status, body, ctype=b"application/json", extra=b""):
            head = b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (
                status, ctype, len(body), extra)
            conn.sendall(head)
            view = memoryview(body)
            for i in range(0, len(body), 1 << 20):
                conn.sendall(view[i:i + (1 << 20)])
            return True

        if fault == "reset before body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
            _rst_close(conn)
            return False
        if fault == "reset in the body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                         b'{"checkinIntervalSec":1,"jobs":[' + b" " * 400)
            time.sleep(0.1)
            _rst_close(conn)
            return False
        if fault == "no answer":
            conn.settimeout(200)
            while conn.recv(65536):
                pass
            return False
        if fault == "trickle past 60 s":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
            for _ in range(100):
                conn.sendall(b" ")
                time.sleep(1)
            return False
        if fault == "500 with HTML":
            return answer(500, b"<!DOCTYPE html><html><body><h1>500</h1>\n<p>Internal error</p>"
                          b"</body></html>\n", b"text/html")
        if fault == "500 with 100 MB":
            return answer(500, b"x" * (100 * MB), b"text/html")
        if fault == "200 invalid JSON":
            return answer(200, b'{"checkinIntervalSec":1,"jobs":[{"id":"j1",')
        if fault == "200 with 100 MB":
            return answer(200, b'{"checkinIntervalSec":1,"pad":"' + b"a" * (100 * MB) + b'"}')
        if fault == "200 nested 10^6 deep":
            return answer(200, b"[" * 1000000 + b"]" * 1000000)
        if fault == "401 repeated":
            return answer(401, b'{"error":"unauthorized"}')
        if fault == "redirect loop":
            return answer(302, b"", extra=b"Location: %s\r\n" % path.encode())
        if fault == "redirect to another host":
            return answer(307, b"", extra=b"Location: http://localhost:%d/api/agent/checkin\r\n"
                          % self.other.port)
        raise ValueError(fault)


class Other:
    """Another host (localhost instead of 127.0.0.1) that records Authorization."""

    def __init__(self):
        self.auth = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                req, _ = Front._read_request(conn, b"")
                if req:
                    self.auth += [v for k, v in req[2] if k.lower() == "authorization"]
                    body = b'{"checkinIntervalSec":1}'
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close"
                                 b"\r\n\r\n%s" % (len(body), body))
            except OSError:
                pass
            finally:
                conn.close()


# -- agents ------------------------------------------------------------------------

class NativeAgent:
    name = "native"

    def __init__(self, tmp):
        self.tmp = tmp

    def path(self, p):
        return str(p)

    def start(self, url, state, wrap=()):
        err = open(self.tmp / "agent.err", "wb")
        self.err_path = self.tmp / "agent.err"
        self.proc = subprocess.Popen([*wrap, str(NATIVE), "-portal", url, "-token", TOKEN, "-state",
                                      str(state)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err,
                                     start_new_session=True)
        err.close()

    def once(self, url, state):
        return subprocess.run([str(NATIVE), "-portal", url, "-token", TOKEN, "-state", str(state), "-once"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        stop(self.proc)

    def log(self):
        return Path(self.err_path).read_text(errors="replace")


class WineAgent:
    name = "Wine"

    def __init__(self, tmp, wine):
        self.tmp = tmp
        self.wine = wine

    def path(self, p):
        return self.wine.win_path(p)

    def start(self, url, state, wrap=()):
        self.proc = self.wine.spawn([WINDOWS_EXE, "-portal", url, "-token", TOKEN, "-state", self.path(state)])

    def once(self, url, state):
        return self.wine.run([WINDOWS_EXE, "-portal", url, "-token", TOKEN, "-state", self.path(state), "-once"],
                             timeout=120)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.wine.stop_spawned()

    def log(self):
        return Path(self.proc.err_path).read_text(errors="replace")


# -- the table ---------------------------------------------------------------------

rows = []


def records_report(data_dir):
    bad, temps = [], []
    for p in Path(data_dir).iterdir():
        if p.suffix == ".json":
            try:
                json.loads(p.read_text())
            except (ValueError, UnicodeDecodeError):
                bad.append(p.name)
        elif "tmp" in p.name.lower():
            temps.append(p.name)
    if not bad and not temps:
        return "whole JSON, no temp"
    return "BAD %s; temp files %s" % (bad, temps)


def failure_lines(log, since_line):
    lines = [line for line in log.splitlines()[since_line:] if LOG_LINE.match(line)]
    other = [line for line in log.splitlines()[since_line:] if not LOG_LINE.match(line)]
    return lines, other


def run_case(agent, front, portal, fault, tmp, base_state, wait_for_fault=8, url=None):
    """One fault while the agent loops at 1 s; then the fault is lifted."""
    data = tmp / ("case-%d" % len(rows))
    data.mkdir()
    state = data / "state.json"
    shutil.copy(base_state, state)
    url = url or "http://127.0.0.1:%d" % front.port
    agent.start(url, state)
    try:
        # A good check-in first, then the fault.
        t0 = time.time()
        front.fault = None
        _wait(lambda: _checkins(front, t0, "passed") >= 1, 30)
        log_before = len(agent.log().splitlines())
        t_fault = time.time()
        front.fault = fault
        _wait(lambda: _checkins(front, t_fault, fault) >= 1, 30)
        time.sleep(wait_for_fault)
        front.fault = None
        t_lift = time.time()
        recovered = _wait(lambda: _checkins(front, t_lift, "passed") >= 1, 150)
        back = "yes, %.1f s after" % (recovered - t_lift) if recovered else "NO"
        time.sleep(0.5)
        running = agent.alive()
        lines, other = failure_lines(agent.log(), log_before)
        attempts = _checkins(front, t_fault, fault)
    finally:
        agent.stop()
    longest = max((len(line) for line in lines), default=0)
    note = ""
    if fault == "redirect to another host":
        note = "Authorization at the other host: %s" % ("NONE" if not front.other.auth
                                                         else "SENT")
    rows.append((agent.name, fault, "yes" if running else "NO",
                 "%d lines for %d attempts, longest %d B%s" % (
                     len(lines), attempts, longest,
                     ", +%d non-log lines" % len(other) if other else ""),
                 back, records_report(data), note))
    print(" | ".join(rows[-1]), flush=True)


def _checkins(front, since, what):
    with front.lock:
        return sum(1 for t, route, w in front.log if t >= since and route == "checkin" and w == what)


def _wait(cond, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return time.time()
        time.sleep(0.1)
    return None


def run_static_case(agent, name, url, state, tmp, seconds=4, wrap=()):
    """A fault that lasts: the agent must keep running and retry once per interval."""
    agent.start(url, state, wrap=wrap)
    try:
        time.sleep(seconds)
        running = agent.alive()
        log = agent.log()
    finally:
        agent.stop()
    lines, other = failure_lines(log, 0)
    longest = max((len(line) for line in lines), default=0)
    data_dir = Path(state).parent if Path(state).parent.is_dir() else None
    rows.append((agent.name, name, "yes" if running else "NO",
                 "%d lines in %d s, longest %d B%s" % (len(lines), seconds, longest,
                                                       ", +%d non-log" % len(other) if other else ""),
                 "retries each interval" if len(lines) >= seconds - 1 else "?",
                 records_report(data_dir) if data_dir else "-",
                 (lines[0][20:120] if lines else "")))
    print(" | ".join(rows[-1]), flush=True)


def kill_rewrites(agent, portal, tmp, base_state, count):
    """SIGKILL at random moments while the agent rewrites its records."""
    data = tmp / "kills"
    data.mkdir()
    state = data / "state.json"
    shutil.copy(base_state, state)
    rng = random.Random(11)
    broken, temps_seen = [], 0
    for i in range(count):
        # Every check-in changes both device settings, so both records are rewritten.
        portal.set_device_config(trayVisible=bool(i % 2), uninstallProtection=bool(i % 2))
        if i % 10 == 0:
            state.unlink(missing_ok=True)  # re-enrolls: state.json is rewritten too
        p = subprocess.Popen([str(NATIVE), "-portal", portal.http_url, "-token", TOKEN, "-state", str(state),
                              "-once"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.0, 0.08))
        p.send_signal(signal.SIGKILL)
        p.wait()
        for f in data.iterdir():
            if f.suffix == ".json":
                try:
                    json.loads(f.read_text())
                except ValueError:
                    broken.append((i, f.name, f.read_text()[:40]))
        temps_seen = max(temps_seen, sum(1 for f in data.iterdir() if "tmp" in f.name))
    # One clean cycle afterwards.
    r = subprocess.run([str(NATIVE), "-portal", portal.http_url, "-token", TOKEN, "-state", str(state), "-once"],
                       capture_output=True, timeout=60)
    left = [f.name for f in data.iterdir() if "tmp" in f.name]
    rows.append(("native", "SIGKILL during record rewrites x%d" % count, "-",
                 "broken records: %d %s" % (len(broken), broken[:2]),
                 "next run exit %d" % r.returncode,
                 "temp files after the next write: %d %s" % (len(left), left[:3]),
                 "most temp files seen at once: %d" % temps_seen))
    print(" | ".join(rows[-1]), flush=True)


def self_signed(tmp):
    key, cert = tmp / "self.key", tmp / "self.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


CASES = ["reset before body", "reset in the body", "no answer", "trickle past 60 s",
         "500 with HTML", "500 with 100 MB", "200 invalid JSON", "200 with 100 MB",
         "200 nested 10^6 deep", "401 repeated", "redirect loop", "redirect to another host"]


def platform(agent, portal, tmp, cases, kills):
    front = Front(int(portal.http_url.rsplit(":", 1)[1]))
    front.other = Other()
    # An enrolled state at a 1 s interval, through the front.
    portal.set_interval(1)
    base = tmp / ("base-%s.json" % agent.name)
    agent.once("http://127.0.0.1:%d" % front.port, base)
    if not base.exists():
        raise RuntimeError("enrollment failed")

    for fault in cases:
        if fault in CASES:
            run_case(agent, front, portal, fault, tmp, base,
                     wait_for_fault=3 if fault != "401 repeated" else 4)
    if "connection refused" in cases:
        data = tmp / ("refused-%s" % agent.name)
        data.mkdir()
        shutil.copy(base, data / "state.json")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        run_static_case(agent, "connection refused", "http://127.0.0.1:%d" % port,
                        data / "state.json", tmp)
    if "unknown host" in cases:
        data = tmp / ("unknown-%s" % agent.name)
        data.mkdir()
        shutil.copy(base, data / "state.json")
        run_static_case(agent, "unknown host name", "http://no-such-host.invalid",
                        data / "state.json", tmp)
    if "untrusted certificate" in cases:
        tls_front = Front(int(portal.http_url.rsplit(":", 1)[1]), self_signed(tmp))
        data = tmp / ("tls-%s" % agent.name)
        data.mkdir()
        shutil.copy(base, data / "state.json")
        run_static_case(agent, "untrusted certificate", "https://localhost:%d" % tls_front.port,
                        data / "state.json", tmp)
    if "data dir is a file" in cases:
        blocker = tmp / ("blocker-%s" % agent.name)
        blocker.write_text("not a folder")
        portal.set_interval(1)
        run_static_case(agent, "data directory is a file", "http://127.0.0.1:%d" % front.port,
                        blocker / "state.json", tmp)
    if "data dir read-only" in cases and agent.name == "native" and os.geteuid() == 0:
        data = tmp / "readonly"
        data.mkdir()
        shutil.copy(base, data / "state.json")
        (data / "state.json").write_text((data / "state.json").read_text())
        wrap = ["unshare", "-m", "sh", "-c",
                'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', str(data)]
        portal.set_device_config(trayVisible=True)
        run_static_case(agent, "data directory read-only", "http://127.0.0.1:%d" % front.port,
                        data / "state.json", tmp, wrap=wrap)
        portal.set_device_config(trayVisible=False)
    if kills and agent.name == "native":
        kill_rewrites(agent, portal, tmp, base, kills)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=["native", "wine"])
    ap.add_argument("--cases", nargs="*", default=CASES + [
        "connection refused", "unknown host", "untrusted certificate", "data dir is a file",
        "data dir read-only"])
    ap.add_argument("--kills", type=int, default=200)
    args = ap.parse_args()
    tmp = scratch_dir("gux-faults-")
    portal = Portal(http=True, https=False, interval=1)
    portal.start()
    wine = None
    try:
        if args.only in (None, "native"):
            platform(NativeAgent(tmp), portal, tmp, args.cases, args.kills)
        if args.only in (None, "wine"):
            import winehelp
            wine = winehelp.start_session(run_dir=OUT / "faults-wine")
            portal.reset()
            portal.set_interval(1)
            platform(WineAgent(tmp, wine), portal, tmp, args.cases, 0)
    finally:
        portal.stop()
        if wine is not None:
            import winehelp
            winehelp.end_session(wine)
        write_table("faults.md", ["Platform", "Fault", "Still running", "Log lines for the failure",
                                  "Checked in again", "Records", "Note"],
                    [[str(c).replace("|", "/") for c in r] for r in rows])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
