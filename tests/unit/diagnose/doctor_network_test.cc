// The doctor's judgement of the way to the portal, from facts as the probe
// records them: each failed step named, the steps after it not reached, and
// the boundaries of certificate expiry and clock difference.
#include "diagnose/doctor_network.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "portal/probe.h"

namespace gux {
namespace {

// Fixed walk time, so every expiry and clock case is measured from one instant; the certificate's
// expiry and the local answer time in healthy() are built from it.
constexpr int64_t kNow = 1797500000;  // 2026-12-17 09:33:20 UTC
constexpr int64_t kDay = 24 * 3600;

// A walk where everything worked, through no proxy.
PortalPathFacts healthy() {
  // Every fact a passing walk needs is set here, and each test copies it and changes only what its
  // case is about, so a fact added to PortalPathFacts needs a passing value here too.
  PortalPathFacts f;
  f.startedAt = kNow;
  f.url = "https://portal.example.com/api/agent/checkin";
  f.target = "portal.example.com:443";
  f.resolve = {true, {}, "192.0.2.7"};
  f.connect = {true, {}, "192.0.2.7:443"};
  f.tls.taken = true;
  f.tls.trusted = true;
  f.tls.protocol = "TLS 1.3";
  f.tls.subject = "CN=portal.example.com";
  // Ninety days left is far outside the warning window, so the certificate passes.
  f.tls.notAfter = kNow + 90 * kDay;
  f.http.taken = true;
  // A 405 still counts as reachable: any answer from the portal itself shows the path works, as
  // the 401 case below also expects.
  f.http.status = 405;
  f.http.date = "Thu, 17 Dec 2026 09:33:20 GMT";  // kNow
  // Local time at the answer equals the Date header's time, so the clock difference is 0 s.
  f.http.localTimeAtAnswer = kNow;
  return f;
}

// Writes name=VERDICT pairs, each followed by a space, so the expected strings end with a trailing
// space and a wrong order or count shows up as a text mismatch.
std::string verdicts(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += c.name + "=" + std::string(verdictName(c.verdict)) + " ";
  }
  return out;
}

const Check& find(const std::vector<Check>& checks, const std::string& name) {
  // An absent check yields this static sentinel instead of a dangling reference; its name and
  // kFail verdict make a lookup of a missing check fail the comparison rather than crash.
  static const Check none{"<absent>", Verdict::kFail, ""};
  for (const auto& c : checks) {
    if (c.name == name) return c;
  }
  return none;
}

TEST(DoctorNetwork, OneCheckPerStepInOrder) {
  auto checks = networkChecks(healthy());
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  // The checks follow the path in order, so a check's position tells which steps come before it,
  // which the not-reached cases rely on.
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "name resolution", "connection", "tls",
                                             "certificate", "portal answer", "clock"}));
  EXPECT_EQ(verdicts(checks),
            "proxy=PASS name resolution=PASS connection=PASS tls=PASS certificate=PASS "
            "portal answer=PASS clock=PASS ");
  EXPECT_EQ(find(checks, "certificate").reason,
            "trusted: CN=portal.example.com, expires 2027-03-17");
  EXPECT_EQ(find(checks, "portal answer").reason, "reachable: HTTP 405");
}

// Each case changes the healthy walk; `want` is every check's verdict in
// order, `reason` a text the named check's reason holds.
struct Case {
  // Label shown by SCOPED_TRACE when an expectation in the case fails.
  const char* what;
  std::function<void(PortalPathFacts&)> change;
  std::string want;
  // The check to look up and a substring its reason must contain; only that part of one reason is
  // pinned.
  std::string check, reason;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh healthy walk, so no change leaks into the next case.
    PortalPathFacts f = healthy();
    c.change(f);
    auto checks = networkChecks(f);
    EXPECT_EQ(verdicts(checks), c.want);
    const Check& named = find(checks, c.check);
    EXPECT_NE(named.reason.find(c.reason), std::string::npos) << named.reason;
    // Every reason in every case must stay on one line with no escape character, so text taken
    // from the network cannot break or recolour the report.
    for (const auto& check : checks) {
      EXPECT_EQ(check.reason.find('\n'), std::string::npos) << check.reason;
      EXPECT_EQ(check.reason.find('\x1b'), std::string::npos) << check.reason;
    }
  }
}

TEST(DoctorNetwork, TheFailedStepIsNamedAndTheRestNotReached) {
  const std::string kAllFine =
      "proxy=PASS name resolution=PASS connection=PASS tls=PASS certificate=PASS ";
  runCases({
      {"the name does not resolve",
       [](auto& f) {
         f.resolve.err = Error::make("name not resolved");
         // The probe stops at the first failure, so the later steps' facts are emptied; those
         // steps then read WARN, not reached, while only the failed step is FAIL.
         f.connect = {};
         f.tls = {};
         f.http = {};
       },
       "proxy=PASS name resolution=FAIL connection=WARN tls=WARN certificate=WARN "
       "portal answer=WARN clock=WARN ",
       "name resolution", "portal.example.com: name not resolved"},
      {"the proxy's name does not resolve",
       [](auto& f) {
         f.proxy = {ProxyFacts::Kind::kStatic, "proxy.corp:8080", "netsh winhttp", {}};
         // With a proxy the target is the proxy, so a failed lookup is reported against the
         // proxy's host, with its port dropped.
         f.target = "proxy.corp:8080";
         f.resolve.err = Error::make("name not resolved");
         f.connect = {};
         f.tls = {};
         f.http = {};
       },
       "proxy=PASS name resolution=FAIL connection=WARN tls=WARN certificate=WARN "
       "portal answer=WARN clock=WARN ",
       "name resolution", "proxy host proxy.corp: name not resolved"},
      {"the connection is refused",
       [](auto& f) {
         f.connect.err = Error::make("connection refused");
         f.tls = {};
         f.http = {};
       },
       "proxy=PASS name resolution=PASS connection=FAIL tls=WARN certificate=WARN "
       "portal answer=WARN clock=WARN ",
       "connection", "cannot connect to portal.example.com:443: connection refused"},
      {"the handshake fails",
       [](auto& f) {
         // Cleared first so nothing from the healthy handshake (trust, subject, expiry) remains;
         // only taken and the error are set.
         f.tls = {};
         f.tls.taken = true;
         f.tls.err = Error::make("secure channel error");
         f.http = {};
       },
       "proxy=PASS name resolution=PASS connection=PASS tls=FAIL certificate=WARN "
       "portal answer=WARN clock=WARN ",
       "tls", "handshake failed: secure channel error"},
      {"the certificate is not trusted",
       [](auto& f) {
         // The tls check reads WARN while the certificate carries the FAIL, so this one fault is
         // failed once.
         f.tls.trusted = false;
         f.tls.trustProblem = "untrusted root";
         f.tls.protocol = "";
         f.http = {};
       },
       "proxy=PASS name resolution=PASS connection=PASS tls=WARN certificate=FAIL "
       "portal answer=WARN clock=WARN ",
       "certificate", "not trusted (untrusted root): CN=portal.example.com, expires 2027-03-17"},
      {"the certificate is not trusted and was not read",
       [](auto& f) {
         f.tls.trusted = false;
         f.tls.subject = "";
         // With no subject and no expiry, the reason says the subject was not read instead of
         // formatting empty values.
         f.tls.notAfter.reset();
         f.http = {};
       },
       "proxy=PASS name resolution=PASS connection=PASS tls=WARN certificate=FAIL "
       "portal answer=WARN clock=WARN ",
       "certificate", "not trusted: subject not read"},
      {"no answer in time",
       [](auto& f) {
         f.http = {};
         f.http.taken = true;
         // Handshake and certificate still pass because the error belongs to the answer; the clock
         // is WARN because there was no answer to compare.
         f.http.err = Error::make("timeout after 8s");
       },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer", "no answer: timeout after 8s"},
      {"a proxy wants credentials for a plain request",
       [](auto& f) {
         f.url = "http://127.0.0.1:8080/api/agent/checkin";
         f.proxy = {ProxyFacts::Kind::kStatic, "proxy.corp:3128", "netsh winhttp", {}};
         f.target = "proxy.corp:3128";
         f.tls = {};
         f.http.status = 407;
       },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer",
       "proxy authentication required: the proxy proxy.corp:3128 answered 407"},
      {"a proxy refuses the tunnel before the handshake",
       [](auto& f) {
         f.proxy = {ProxyFacts::Kind::kAutomatic, "proxy.corp:3128", "auto-detect", {}};
         f.target = "proxy.corp:3128";
         f.tls = {};
         f.http.status = 407;
       },
       "proxy=PASS name resolution=PASS connection=PASS tls=WARN certificate=WARN "
       "portal answer=FAIL clock=WARN ",
       "portal answer", "proxy authentication required"},
      {"a proxy could not reach the portal",
       [](auto& f) {
         f.proxy = {ProxyFacts::Kind::kStatic, "proxy.corp:3128", "netsh winhttp", {}};
         f.target = "proxy.corp:3128";
         // With a proxy in use a 502 is blamed on the proxy, named with its Server header; the
         // clock is WARN although the Date header is still set, since the answer failed.
         f.http.status = 502;
         f.http.server = "squid";
       },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer",
       "HTTP 502 from the proxy proxy.corp:3128 (Server: squid): the portal was not reached"},
      {"a gateway timed out", [](auto& f) { f.http.status = 504; },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer",
       "HTTP 504 from a gateway in the way"},
      {"a redirect to another site",
       [](auto& f) {
         f.http.status = 302;
         // Only scheme, host and port of a foreign redirect are reported: path and query are
         // dropped and the default port 443 is spelled out.
         f.http.location = "https://login.hotel.example/portal?x=1";
       },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer",
       "HTTP 302 redirect to another site: https://login.hotel.example:443"},
      {"a redirect within the portal",
       [](auto& f) {
         f.http.status = 308;
         // A relative Location stays on the portal, so the redirect counts as reachable and the
         // clock is compared.
         f.http.location = "/api/agent/checkin/";
       },
       kAllFine + "portal answer=PASS clock=PASS ", "portal answer", "reachable: HTTP 308"},
      {"an answer passed on by something in the way",
       [](auto& f) { f.http.via = "1.1 inspector.corp"; },
       kAllFine + "portal answer=WARN clock=PASS ", "portal answer",
       "HTTP 405, passed on by something in the way (Via: 1.1 inspector.corp)"},
      {"the portal's own refusal still means it answered", [](auto& f) { f.http.status = 401; },
       kAllFine + "portal answer=PASS clock=PASS ", "portal answer", "reachable: HTTP 401"},
      {"values from outside are escaped",
       [](auto& f) {
         f.http.status = 502;
         // A newline and an escape sequence in a header value: runCases checks that both are gone
         // from every reason, while the readable part "evil" is kept.
         f.http.server = "evil\n\x1b[31mPASS";
       },
       kAllFine + "portal answer=FAIL clock=WARN ", "portal answer", "evil"},
  });
}

TEST(DoctorNetwork, PlainHttpPortalHasNoHandshake) {
  PortalPathFacts f = healthy();
  f.url = "http://127.0.0.1:8080/api/agent/checkin";
  f.target = "127.0.0.1:8080";
  f.tls = {};
  auto checks = networkChecks(f);
  // The whole Check is compared, so name, verdict and reason must all match exactly.
  EXPECT_EQ(find(checks, "tls"), (Check{"tls", Verdict::kPass, "not used: plain http:// portal"}));
  EXPECT_EQ(find(checks, "clock").verdict, Verdict::kPass);
}

// An automatic configuration that chose no proxy passes and names its source; one that could not
// be read only warns, since the walk then goes direct.
TEST(DoctorNetwork, TheProxyAsFound) {
  struct {
    ProxyFacts proxy;
    Check want;
  } cases[] = {
      {{}, {"proxy", Verdict::kPass, "none: direct connection"}},
      {{ProxyFacts::Kind::kStatic, "proxy.corp:8080", "netsh winhttp", {}},
       {"proxy", Verdict::kPass, "static proxy proxy.corp:8080 (netsh winhttp)"}},
      {{ProxyFacts::Kind::kAutomatic, "", "PAC http://wpad/wpad.dat", {}},
       {"proxy", Verdict::kPass, "automatic: direct (PAC http://wpad/wpad.dat)"}},
      {{ProxyFacts::Kind::kAutomatic, "", "auto-detect", Error::make("autodetection failed")},
       {"proxy", Verdict::kWarn,
        "automatic configuration not read (autodetection failed): connecting directly"}},
  };
  // The proxy check always comes first, so front() is the one under test.
  for (const auto& c : cases) {
    PortalPathFacts f = healthy();
    f.proxy = c.proxy;
    EXPECT_EQ(networkChecks(f).front(), c.want);
  }
}

// The warning edge is inclusive: exactly kCertificateWarnSeconds left passes, one second less
// warns. Days left round down, so 1 s left reads 0 day(s), and 0 s left already counts as expired.
TEST(DoctorNetwork, CertificateExpiryBoundaries) {
  struct {
    int64_t left;  // seconds from the walk to the expiry
    Verdict want;
    std::string reason;
  } cases[] = {
      {90 * kDay, Verdict::kPass, "trusted: "},
      {kCertificateWarnSeconds, Verdict::kPass, "trusted: "},
      {kCertificateWarnSeconds - 1, Verdict::kWarn, "expires in 13 day(s): "},
      {1, Verdict::kWarn, "expires in 0 day(s): "},
      {0, Verdict::kFail, "expired: "},
      {-kDay, Verdict::kFail, "expired: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    PortalPathFacts f = healthy();
    // Only notAfter moves; the walk time stays kNow.
    f.tls.notAfter = kNow + c.left;
    const Check got = find(networkChecks(f), "certificate");
    EXPECT_EQ(got.verdict, c.want);
    // rfind(prefix, 0) == 0 tests that the reason starts with the prefix.
    EXPECT_EQ(got.reason.rfind(c.reason, 0), 0u) << got.reason;
  }
}

// Both edges, plus and minus kClockWarnSeconds, pass and one second beyond warns; the expected
// texts require kClockWarnSeconds to be 300, and a clock behind is given by its size, 301 s behind
// rather than -301.
TEST(DoctorNetwork, ClockDifferenceBoundaries) {
  struct {
    int64_t ahead;  // this PC's clock minus the portal's
    const char* date;
    Verdict want;
    std::string reason;
  } cases[] = {
      {0, nullptr, Verdict::kPass, "within 0 s of the portal's"},
      {kClockWarnSeconds, nullptr, Verdict::kPass, "within 300 s of the portal's"},
      {-kClockWarnSeconds, nullptr, Verdict::kPass, "within 300 s of the portal's"},
      {kClockWarnSeconds + 1, nullptr, Verdict::kWarn, "this PC's clock is 301 s ahead of"},
      {-kClockWarnSeconds - 1, nullptr, Verdict::kWarn, "this PC's clock is 301 s behind"},
      {0, "", Verdict::kWarn, "not compared: the answer had no Date header"},
      {0, "yesterday", Verdict::kWarn, "not compared: unreadable Date header \"yesterday\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    PortalPathFacts f = healthy();
    // Moving local time moves the difference: ahead = 301 puts local time at kNow + 301 against a
    // Date of kNow.
    f.http.localTimeAtAnswer = kNow + c.ahead;
    // nullptr keeps healthy()'s Date header; an empty or unparsable one is not compared and warns.
    if (c.date) f.http.date = c.date;
    const Check got = find(networkChecks(f), "clock");
    EXPECT_EQ(got.verdict, c.want);
    EXPECT_EQ(got.reason.rfind(c.reason, 0), 0u) << got.reason;
  }
}

}  // namespace
}  // namespace gux
