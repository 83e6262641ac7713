// The walk to the portal against real loopback servers: the portal double up
// over http and https, a closed port, a name that does not resolve, a
// certificate nobody trusts, a server that never answers and a proxy that
// wants credentials. And the parsing the platforms share.
#include "portal/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/url.h"
#include "support/portal_double.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"

extern char** environ;

namespace gux {
namespace {

using testing::closedPort;
using testing::PortalDouble;
using testing::RawServer;
using testing::ScopedEnv;

// No proxy from the test's own environment.
class ProbeTest : public ::testing::Test {
 protected:
  ScopedEnv noHttp_{"http_proxy", std::nullopt}, noHttps_{"https_proxy", std::nullopt},
      noHttpsUpper_{"HTTPS_PROXY", std::nullopt}, noAll_{"all_proxy", std::nullopt},
      noAllUpper_{"ALL_PROXY", std::nullopt}, noList_{"no_proxy", std::nullopt},
      noListUpper_{"NO_PROXY", std::nullopt};
};

// A loopback port that accepts connections (the kernel's backlog does) and
// never answers on them.
class SilentServer {
 public:
  SilentServer() : fd_(testing::bindLoopback(&port)) { listen(fd_, 8); }
  ~SilentServer() { close(fd_); }
  int port = 0;

 private:
  int fd_;
};

// The first step that failed and its error, "" when none did; every step
// after it must not have been taken.
std::pair<std::string, std::string> firstFailure(const PortalPathFacts& f) {
  struct Step {
    const char* name;
    bool taken;
    Error err;
  } steps[] = {
      {"resolve", f.resolve.taken, f.resolve.err},
      {"connect", f.connect.taken, f.connect.err},
      {"tls", f.tls.taken, f.tls.err},
      {"certificate", f.tls.taken,
       f.tls.taken && !f.tls.err && !f.tls.trusted ? Error::make(f.tls.trustProblem) : Error()},
      {"http", f.http.taken, f.http.err}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (!steps[i].err) continue;
    for (size_t later = i + 1; later < std::size(steps); ++later) {
      if (std::string(steps[later].name) != "certificate") {
        EXPECT_FALSE(steps[later].taken) << steps[later].name << " after " << steps[i].name;
      }
    }
    return {steps[i].name, steps[i].err.message()};
  }
  return {"", ""};
}

TEST_F(ProbeTest, ThePortalUpOverHttp) {
  PortalDouble portal;
  // Neither the user information nor the query of the base is sent.
  const std::string port = portal.url().substr(portal.url().rfind(':') + 1);
  const int64_t before = std::time(nullptr);
  PortalPathFacts f = probePortalPath("http://user:secret@127.0.0.1:" + port + "/?k=v");
  EXPECT_EQ(f.url, "http://127.0.0.1:" + port + "/api/agent/checkin");
  EXPECT_EQ(f.target, "127.0.0.1:" + port);
  EXPECT_EQ(f.proxy.kind, ProxyFacts::Kind::kNone);
  EXPECT_EQ(f.resolve.detail, "127.0.0.1");
  EXPECT_EQ(f.connect.detail, "127.0.0.1:" + port);
  EXPECT_EQ(firstFailure(f).first, "");
  EXPECT_FALSE(f.tls.taken) << "plain http";
  EXPECT_EQ(f.http.status, 405) << "a GET of the check-in changes nothing";
  auto date = parseHttpDate(f.http.date);
  ASSERT_TRUE(date) << f.http.date;
  EXPECT_GE(f.http.localTimeAtAnswer, before);
  EXPECT_LE(*date, f.http.localTimeAtAnswer + 1);

  auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/api/agent/checkin");
  for (const char* secret : {"Authorization", "x-vercel-protection-bypass", "Cookie"}) {
    EXPECT_EQ(PortalDouble::header(reqs[0], secret), "<absent>") << secret;
  }
}

TEST_F(ProbeTest, TheCertificateTrustedOrNot) {
  PortalDouble portal(PortalDouble::Tls::kWith);
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    ScopedEnv roots("SSL_CERT_FILE", trusted ? std::optional(portal.caPem()) : std::nullopt);
    PortalPathFacts f = probePortalPath(portal.httpsUrl());
    ASSERT_TRUE(f.tls.taken);
    EXPECT_FALSE(f.tls.err) << f.tls.err.message();
    EXPECT_EQ(f.tls.trusted, trusted) << f.tls.trustProblem;
    EXPECT_EQ(f.tls.trustProblem.empty(), trusted) << f.tls.trustProblem;
    // Read either way: the untrusted one by a handshake that sends nothing.
    // As the system prints it: "CN = localhost" here.
    EXPECT_NE(f.tls.subject.find("localhost"), std::string::npos) << f.tls.subject;
    EXPECT_NE(f.tls.issuer.find("Portal Double Test CA"), std::string::npos) << f.tls.issuer;
    ASSERT_TRUE(f.tls.notAfter);
    const int64_t inAYear = f.startedAt + 365 * 24 * 3600;
    EXPECT_LE(*f.tls.notAfter, inAYear + 60);
    EXPECT_GE(*f.tls.notAfter, inAYear - 3600);
    EXPECT_EQ(f.http.taken, trusted);
    EXPECT_EQ(f.http.status, trusted ? 405 : 0);
  }
}

TEST_F(ProbeTest, TheFailingStepIsTheOneThatFailed) {
  SilentServer silent;
  PortalDouble untrusted(PortalDouble::Tls::kWith);
  ProbeLimits quick;
  quick.exchange = std::chrono::seconds(1);
  struct {
    std::string base;
    std::string step;
    std::string reason;  // in the step's error
  } cases[] = {
      {"http://portal.invalid", "resolve", ""},
      {"http://127.0.0.1:" + std::to_string(closedPort()), "connect", "refused"},
      {"http://127.0.0.1:" + std::to_string(silent.port), "http", "time"},
      {"https://127.0.0.1:" + std::to_string(silent.port), "tls", "time"},
      {untrusted.httpsUrl(), "certificate", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    PortalPathFacts f = probePortalPath(c.base, quick);
    auto [step, err] = firstFailure(f);
    EXPECT_EQ(step, c.step);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST_F(ProbeTest, AProxyFromTheEnvironment) {
  RawServer proxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n");
  const std::string proxyAuthority = proxy.url().substr(std::string("http://").size());
  struct {
    std::string scheme, noProxy;
    bool proxied;
  } cases[] = {
      {"http", "", true},
      {"https", "", true},
      {"https", "example.com", true},
      {"https", ".portal.invalid", false},
      {"http", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " no_proxy=" + c.noProxy);
    ScopedEnv env(c.scheme == "http" ? "http_proxy" : "HTTPS_PROXY", proxy.url());
    ScopedEnv exempt("no_proxy", c.noProxy.empty() ? std::nullopt : std::optional(c.noProxy));
    PortalPathFacts f = probePortalPath(c.scheme + "://a.portal.invalid");
    if (!c.proxied) {
      EXPECT_EQ(f.proxy.kind, ProxyFacts::Kind::kNone);
      EXPECT_EQ(f.target, "a.portal.invalid:" + std::string(c.scheme == "http" ? "80" : "443"));
      EXPECT_EQ(firstFailure(f).first, "resolve");
      continue;
    }
    EXPECT_EQ(f.proxy.kind, ProxyFacts::Kind::kStatic);
    EXPECT_EQ(f.proxy.proxy, proxyAuthority);
    EXPECT_EQ(f.proxy.source, c.scheme == "http" ? "http_proxy" : "HTTPS_PROXY");
    // The name resolved is the proxy's; the portal's is the proxy's business.
    EXPECT_EQ(f.target, proxyAuthority);
    EXPECT_EQ(firstFailure(f).first, "");
    EXPECT_FALSE(f.tls.taken) << "the tunnel was refused before any handshake";
    EXPECT_EQ(f.http.status, 407);
  }
}

TEST(ProbeParsing, ProbeUrl) {
  struct {
    std::string base, want;
  } cases[] = {
      {"https://portal.example.com", "https://portal.example.com/api/agent/checkin"},
      {"https://portal.example.com/", "https://portal.example.com/api/agent/checkin"},
      {"https://u:p@portal.example.com:8443/tenant/?t=x#f",
       "https://portal.example.com:8443/tenant/api/agent/checkin"},
      {"http://[::1]:8080", "http://[::1]:8080/api/agent/checkin"},
  };
  for (const auto& c : cases) EXPECT_EQ(probeUrl(c.base), c.want) << c.base;
}

TEST(ProbeParsing, ProxyLists) {
  struct {
    std::string list, scheme, want;
  } lists[] = {
      {"proxy.corp:8080", "https", "proxy.corp:8080"},
      {"http://user:pw@proxy.corp:8080/", "http", "proxy.corp:8080"},
      {"http=a.corp:1;https=b.corp:2", "https", "b.corp:2"},
      {"http=a.corp:1", "https", ""},
      {"a.corp:1 b.corp:2", "https", "a.corp:1"},
      {"", "https", ""},
  };
  for (const auto& c : lists) EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.want) << c.list;
}

TEST(ProbeParsing, BypassLists) {
  struct {
    std::string host, list;
    bool bypassed;
  } cases[] = {
      {"portal", "<local>", true},
      {"portal.example.com", "<local>", false},
      {"Portal.Example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"10.1.2.3", "intranet;10.*", true},
      {"portal.example.com", "portal.example.co", false},
      {"portal.example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyBypassed(c.host, c.list), c.bypassed) << c.host << " / " << c.list;
  }
}

TEST(ProbeParsing, HttpDates) {
  struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Thu, 01 Jan 1970 00:00:00 GMT ", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Thu, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace gux
