// The portals the agent talks to: https, or plain http to a loopback host only;
// refused by the client, the loop and the config writer before anything is sent.
#include <gtest/gtest.h>

#include "agent/runner.h"
#include "base/fileio.h"
#include "portal/client.h"
#include "portal/http.h"
#include "records/config.h"
#include "support/contains.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::contains;
using testing::RawServer;
using testing::TempDir;

std::string refusal(const std::string& shown) {
  return "portal \"" + shown + "\": not an https:// URL (plain http:// only to a loopback host)";
}

TEST(PortalUrl, HttpsOrLoopbackOnly) {
  struct Case {
    std::string portal;
    bool ok;
  } cases[] = {
      {"https://portal.example.com", true},
      {"HTTPS://Portal.Example.com:8443/prefix", true},
      {"https://[2001:db8::1]/p", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.5.6.7", true},
      {"http://127.255.255.255/p", true},
      {"http://[::1]:99", true},
      {"http://localhost", true},
      {"http://LocalHost:3000/prefix", true},
      {"http://agent:pw@127.0.0.1:8080", true},
      {"http://example.com", false},
      {"http://portal.example.com:443", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false},
      {"http://evil.localhost.com", false},
      {"http://127.0.0.1:80@evil.com", false},
      {"http://localhost@evil.com/", false},
      {"http://evil.com#@localhost", false},
      {"http://evil.com\\@localhost/", false},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.01", false},
      {"http://0177.0.0.1", false},
      {"http://127.1", false},
      {"http://127.0.0.1.", false},
      {"http://127.0.0.256", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://", false},
      {"ftp://portal.example.com", false},
      {"ftp://127.0.0.1", false},
      {"portal.example.com", false},
      {"//portal.example.com", false},
      {"/api", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    Error err = checkPortalUrl(c.portal);
    if (c.ok) {
      EXPECT_FALSE(err) << c.portal << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), refusal(redactUrl(c.portal))) << c.portal;
    }
  }
  // The refusal shows the portal as every message shows a URL.
  EXPECT_EQ(checkPortalUrl("http://user:SECRET@portal.example.com/p?t=SECRET").message(),
            refusal("http://***@portal.example.com/p"));
}

TEST(PortalUrl, RefusedBeforeAnythingIsSent) {
  // Without the rule these calls would look up portal.example.com and fail
  // there, or send the credential in the clear; with it they fail at once.
  const std::string plain = "http://portal.example.com";
  Client client;
  client.Portal = plain;
  client.hc.timeout = std::chrono::seconds(5);
  auto enrolled = client.Enroll("gux_enr_tok", {});
  auto checkedIn = client.Checkin("cred", "0.1.11", "online");
  Error posted = client.PostResult("cred", "j1", "failed", wire::Document::object(), std::nullopt);
  for (const Error& err : {enrolled.err, checkedIn.err, posted}) {
    EXPECT_EQ(err.message(), refusal(plain));
  }

  // The loop of the console agent and the service, and the config that
  // `install` writes, refuse it too.
  TempDir dir;
  const Config cfg{plain, "gux_enr_tok", ""};
  LoopFlags flags;
  EXPECT_EQ(checkConfig(cfg).message(), refusal(plain));
  EXPECT_EQ(runLoop(cfg, dir / "state.json", true, nullptr, flags).message(), refusal(plain));
  EXPECT_EQ(saveConfig(dir / "data", cfg).message(), refusal(plain));
  EXPECT_FALSE(pathExists(dir / "data"));
  EXPECT_FALSE(pathExists(dir / "state.json"));

  // A loopback portal over plain http is taken.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  client.Portal = server.url();
  auto answered = client.Checkin("cred", "0.1.11", "online");
  EXPECT_FALSE(answered.err) << answered.err.message();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(checkConfig({server.url(), "gux_enr_tok", ""}));
}

}  // namespace
}  // namespace gux
