/*
 * Turns the facts a portal probe gathered into an ordered list of pass, warn and fail checks, one
 * per step of the path: proxy, name resolution, connection, TLS, certificate, portal answer and
 * clock. networkChecks calls the per-step judges in that order and carries one flag between them.
 * Once a step fails or was not taken, every later step becomes a "not reached" warning instead of
 * a second failure. Every outside value put into a reason first goes through esc. The certificate
 * is judged against the probe's start time, and the clock against the local time at which the
 * answer arrived.
 */
#include "diagnose/doctor_network.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/url.h"

namespace gux {

namespace {

// Every value in a reason comes from outside: the network, the system, a
// server's certificate.
std::string esc(std::string_view outside) {
  return log::escapeControls(outside);
}

// A WARN, not a FAIL, so the first real failure stays the only one in the list.
Check notReached(std::string name) {
  return warn(std::move(name), "not reached");
}

// "2027-12-17", UTC.
std::string dateOf(int64_t secondsSince1970) {
  using namespace std::chrono;
  // Floors to whole UTC days, so times before 1970 still land on the right date; 0 gives
  // "1970-01-01".
  year_month_day d{floor<days>(sys_seconds(seconds(secondsSince1970)))};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

std::string proxyReason(const ProxyFacts& p) {
  std::string how = p.source.empty() ? "" : " (" + esc(p.source) + ")";
  switch (p.kind) {
    case ProxyFacts::Kind::kStatic:
      return "static proxy " + esc(p.proxy) + how;
    case ProxyFacts::Kind::kAutomatic:
      return "automatic: " + (p.proxy.empty() ? std::string("direct") : esc(p.proxy)) + how;
    case ProxyFacts::Kind::kNone:
      break;
  }
  // kNone arrives here through the break; `how` is empty when the source is, so no "()" is
  // appended.
  return "none: direct connection" + how;
}

Check proxyCheck(const ProxyFacts& p) {
  // An unread automatic setup only warns, since the probe went on directly and the later steps
  // still have something to judge.
  if (p.err) {
    return warn("proxy", "automatic configuration not read (" + esc(p.err.message()) +
                             "): connecting directly");
  }
  return pass("proxy", proxyReason(p));
}

// Who the TCP steps talked to: "the proxy proxy.corp:8080" or "portal.example.com:443".
std::string peer(const PortalPathFacts& f) {
  return f.proxy.proxy.empty() ? esc(f.target) : "the proxy " + esc(f.target);
}

Check resolveCheck(const PortalPathFacts& f) {
  // When a proxy is set, target holds the proxy's address, as peer also assumes, so the proxy host
  // is what was resolved.
  const std::string host = splitHostPort(f.target).host;
  const std::string what = f.proxy.proxy.empty() ? esc(host) : "proxy host " + esc(host);
  if (f.resolve.err) return fail("name resolution", what + ": " + esc(f.resolve.err.message()));
  return pass("name resolution", what + " -> " + esc(f.resolve.detail));
}

Check connectCheck(const PortalPathFacts& f) {
  if (f.connect.err) {
    return fail("connection", "cannot connect to " + peer(f) + ": " + esc(f.connect.err.message()));
  }
  return pass("connection", "connected to " + peer(f) + " at " + esc(f.connect.detail));
}

std::string protocolOf(const TlsFacts& t) {
  return t.protocol.empty() ? "protocol not reported" : esc(t.protocol);
}

Check tlsCheck(const TlsFacts& t) {
  if (t.err) return fail("tls", "handshake failed: " + esc(t.err.message()));
  if (!t.trusted) return warn("tls", protocolOf(t) + "; stopped at the certificate");
  return pass("tls", protocolOf(t));
}

// "CN=portal.example.com, expires 2027-12-17", as far as it is known.
std::string certificateFacts(const TlsFacts& t) {
  std::string out = t.subject.empty() ? "subject not read" : esc(t.subject);
  if (t.notAfter) out += ", expires " + dateOf(*t.notAfter);
  return out;
}

Check certificateCheck(const TlsFacts& t, int64_t now) {
  if (!t.trusted) {
    std::string why = t.trustProblem.empty() ? "" : " (" + esc(t.trustProblem) + ")";
    return fail("certificate", "not trusted" + why + ": " + certificateFacts(t));
  }
  // A certificate whose expiry equals the start time already counts as expired.
  if (t.notAfter && *t.notAfter <= now) {
    return fail("certificate", "expired: " + certificateFacts(t));
  }
  if (t.notAfter && *t.notAfter - now < kCertificateWarnSeconds) {
    // Integer division truncates: 13 days 20 hours left reports 13 day(s), and less than one day
    // reports 0.
    int64_t days = (*t.notAfter - now) / (24 * 3600);
    return warn("certificate",
                "expires in " + std::to_string(days) + " day(s): " + certificateFacts(t));
  }
  return pass("certificate", "trusted: " + certificateFacts(t));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The answer's verdict: any answer of the portal itself means it is reachable;
// what something in the way answered is named.
Check answerCheck(const PortalPathFacts& f) {
  const HttpFacts& h = f.http;
  if (h.err) return fail("portal answer", "no answer: " + esc(h.err.message()));
  const std::string status = "HTTP " + std::to_string(h.status);
  const std::string server = h.server.empty() ? "" : " (Server: " + esc(h.server) + ")";
  // Checked first, so a 407 is always reported as the proxy's refusal, whatever Server header or
  // redirect the answer carries.
  if (h.status == 407) {
    return fail("portal answer", "proxy authentication required: " + peer(f) + " answered 407");
  }
  if (h.status == 502 || h.status == 504) {
    std::string from = f.proxy.proxy.empty() ? "a gateway in the way" : peer(f);
    return fail("portal answer",
                status + " from " + from + server + ": the portal was not reached");
  }
  // Only a redirect that leaves the portal's origin fails; one within it, or one with no Location,
  // falls through to the Via and pass cases.
  if (isRedirect(h.status) && !h.location.empty()) {
    std::string to = resolveReference(f.url, h.location);
    if (!sameOrigin(to, f.url)) {
      std::string origin = urlOrigin(to);
      return fail("portal answer",
                  status + " redirect to another site: " + esc(origin.empty() ? to : origin));
    }
  }
  if (!h.via.empty()) {
    return warn("portal answer",
                status + ", passed on by something in the way (Via: " + esc(h.via) + ")" + server);
  }
  return pass("portal answer", "reachable: " + status + server);
}

Check clockCheck(const HttpFacts& h) {
  if (h.date.empty()) return warn("clock", "not compared: the answer had no Date header");
  std::optional<int64_t> portal = parseHttpDate(h.date);
  if (!portal) return warn("clock", "not compared: unreadable Date header \"" + esc(h.date) + "\"");
  // Positive when this PC is ahead: local 12:05:10 against portal 12:00:00 gives 310 s ahead, over
  // the 300 s limit; exactly 300 s still passes.
  int64_t diff = h.localTimeAtAnswer - *portal;
  int64_t size = diff < 0 ? -diff : diff;
  if (size > kClockWarnSeconds) {
    return warn("clock", "this PC's clock is " + std::to_string(size) + " s " +
                             (diff > 0 ? "ahead of" : "behind") + " the portal's");
  }
  return pass("clock", "within " + std::to_string(size) + " s of the portal's");
}

}  // namespace

std::vector<Check> networkChecks(const PortalPathFacts& f) {
  std::vector<Check> out;
  // The proxy check runs first and never stops the later steps, since it only passes or warns.
  out.push_back(proxyCheck(f.proxy));
  // Once a step failed, the ones after it say they were not reached.
  bool failed = false;
  auto add = [&](bool taken, auto judge, const char* name) {
    // A step the probe did not take also sets failed, so every step after it is reported as not
    // reached too.
    if (failed || !taken) {
      out.push_back(notReached(name));
      failed = true;
      return;
    }
    out.push_back(judge());
    failed = out.back().verdict == Verdict::kFail;
  };
  add(
      f.resolve.taken, [&] { return resolveCheck(f); }, "name resolution");
  add(
      f.connect.taken, [&] { return connectCheck(f); }, "connection");
  const bool https = urlScheme(f.url) == "https";
  if (!https && !failed) {
    out.push_back(pass("tls", "not used: plain http:// portal"));
    out.push_back(pass("certificate", "not used: plain http:// portal"));
  } else if (!f.tls.taken && !failed && f.http.taken && f.http.status == 407) {
    // The proxy refused the tunnel before any handshake: its answer says why.
    out.push_back(warn("tls", "not reached: the proxy refused the tunnel"));
    out.push_back(warn("certificate", "not reached: the proxy refused the tunnel"));
  } else {
    // An untrusted chain is the certificate's failure, not the handshake's:
    // tlsCheck only warns of it.
    add(
        f.tls.taken, [&] { return tlsCheck(f.tls); }, "tls");
    // An untrusted chain leaves failed unset, so certificateCheck runs and reports it; a handshake
    // error makes this step not reached.
    add(
        f.tls.taken && !f.tls.err, [&] { return certificateCheck(f.tls, f.startedAt); },
        "certificate");
  }
  // After the 407 branch failed is still false, so this check runs and reports the proxy's refusal
  // as the failure.
  add(
      f.http.taken, [&] { return answerCheck(f); }, "portal answer");
  // Needs an answer without error; a failing answer (407, 502, 504, a foreign redirect) makes the
  // clock step not reached.
  add(
      f.http.taken && !f.http.err, [&] { return clockCheck(f.http); }, "clock");
  return out;
}

}  // namespace gux
