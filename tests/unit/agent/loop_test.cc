// The agent loop and portal client against the portal double on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/runner.h"
#include "base/fileio.h"
#include "portal/client.h"
#include "support/portal_double.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;
using testing::PortalDouble;
using testing::RawServer;
using testing::TempDir;

// Fixture: each test gets its own portal double and temporary directory. state.json lives there,
// and the loop is expected to write tray.json and removal.json beside it, which file() reads back
// by name.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { statePath_ = dir_ + "/state.json"; }
  std::string file(const std::string& name) { return readFile(dir_ + "/" + name).value; }
  // Config is {portal URL, enrollment token, bypass}. The empty default bypass means no bypass
  // header is sent, which the first test checks as "<absent>".
  Config config(const std::string& bypass = "") { return {portal_.url(), "gux_enr_tok", bypass}; }

  PortalDouble portal_;
  testing::TempDir tmp_{"gux-loop"};
  const std::string dir_ = tmp_.path;
  std::string statePath_;
  // Shared with runLoop. Tests set removing before a run and read currentProtection after it.
  LoopFlags flags_;
};

// The double is told which interval and config to hand back. runLoop with true as its third
// argument runs one cycle, and its Error converts to false on success.
TEST_F(LoopTest, FirstRunEnrollsSavesStateAndChecksInInTheSameCycle) {
  portal_.control("interval", {{"sec", 45}});
  portal_.control("config", {{"trayVisible", true}, {"uninstallProtection", true}});
  ASSERT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));

  // Exactly two requests, enroll then check-in, in one cycle. No job results are posted because no
  // jobs were queued.
  json reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/agent/enroll");
  EXPECT_EQ(PortalDouble::header(reqs[0], "Authorization"), "Bearer gux_enr_tok");
  EXPECT_EQ(PortalDouble::header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(PortalDouble::header(reqs[0], "x-vercel-protection-bypass"), "<absent>");
  std::string body = reqs[0]["body"];
  // The body starts with agent_version then hostname and ends with os_version, so keys are in
  // sorted order. A single '\n' in the whole body means compact JSON with one terminating newline.
  EXPECT_EQ(body.find("{\"agent_version\":\"0.1.11\",\"hostname\":"), 0u) << body;
  EXPECT_NE(body.find("\",\"os_version\":\"windows/amd64\"}\n"), std::string::npos) << body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);

  EXPECT_EQ(reqs[1]["path"], "/api/agent/checkin");
  // The check-in authenticates with the credential the enroll answer returned, not with the
  // enrollment token.
  EXPECT_EQ(PortalDouble::header(reqs[1], "Authorization"), "Bearer cred-1");
  EXPECT_EQ(reqs[1]["body"], "{\"agent_version\":\"0.1.11\",\"status\":\"online\"}\n");

  // State is pretty-printed with a two-space indent and no trailing newline. intervalSec is the 45
  // set on the double.
  EXPECT_EQ(
      file("state.json"),
      "{\n  \"deviceId\": \"dev-1\",\n  \"credential\": \"cred-1\",\n  \"intervalSec\": 45\n}");
  // The config answer's trayVisible and uninstallProtection become tray.json's trayVisible and
  // removal.json's protection, with authorized false. Both records are compact JSON.
  EXPECT_EQ(file("tray.json"), R"({"trayVisible":true,"version":"0.1.11"})");
  EXPECT_EQ(file("removal.json"), R"({"protection":true,"authorized":false})");
  // The protection value is also published through the shared flags.
  EXPECT_TRUE(flags_.currentProtection.load());
}

// The trailing "/pfx//" is expected to collapse, so each API path follows a single slash. The
// bypass header rides on both requests.
TEST_F(LoopTest, BypassHeaderAndPathPrefixOnEveryRequest) {
  Config cfg = config("s3cret");
  cfg.Portal += "/pfx//";
  ASSERT_FALSE(runLoop(cfg, statePath_, true, nullptr, flags_));
  json reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/pfx/api/agent/enroll");
  EXPECT_EQ(reqs[1]["path"], "/pfx/api/agent/checkin");
  for (const auto& r : reqs)
    EXPECT_EQ(PortalDouble::header(r, "x-vercel-protection-bypass"), "s3cret");
}

TEST_F(LoopTest, OnceModeOutcomes) {
  // A failed enrollment is returned with the status and body.
  portal_.respond("enroll", 500, "boom");
  // The message format is "<path> -> <status>: <body>". Nothing is saved on a failed enrollment,
  // so the next run enrolls again.
  Error err = runLoop(config(), statePath_, true, nullptr, flags_);
  EXPECT_EQ(err.message(), "/api/agent/enroll -> 500: boom");
  EXPECT_FALSE(pathExists(statePath_));

  // A failed check-in is success in once mode.
  portal_.respond("checkin", 503, "");
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
}

// The stored credential "revoked" is one the double turns away at check-in.
TEST_F(LoopTest, RejectedCredentialClearsStateUnlessRemoving) {
  const std::string stale = "{\"deviceId\":\"old\",\"credential\":\"revoked\",\"intervalSec\":5}";
  ASSERT_FALSE(writeFileAtomic(statePath_, stale, kModePrivate));
  // While removing is set, the state file stays byte-for-byte as it was, even after the rejection.
  flags_.removing.store(true);
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
  EXPECT_EQ(file("state.json"), stale);

  flags_.removing.store(false);
  // Without removing, the rejection resets the state to an empty record (empty strings, interval
  // 0) instead of deleting the file.
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
  EXPECT_EQ(file("state.json"),
            "{\n  \"deviceId\": \"\",\n  \"credential\": \"\",\n  \"intervalSec\": 0\n}");
  // The next run enrolls again.
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
  // One enroll across three runs. The first two have a stored credential and skip enrollment, and
  // the emptied credential triggers it on the third.
  EXPECT_EQ(portal_.requests("enroll").size(), 1u);
}

TEST_F(LoopTest, EmptyAnswersCountAsSuccess) {
  portal_.respond("enroll", 200, "");
  portal_.respond("checkin", 204, "");
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
  EXPECT_EQ(file("state.json"),
            "{\n  \"deviceId\": \"\",\n  \"credential\": \"\",\n  \"intervalSec\": 0\n}");
  EXPECT_EQ(file("tray.json"), R"({"trayVisible":false,"version":"0.1.11"})");
}

TEST_F(LoopTest, JobResultsGoToTheirOwnEndpoint) {
  portal_.control("jobs", json::array({{{"id", "j-1"}, {"action", "<b>&"}},
                                       {{"id", "a/../b?c"}, {"action", "collect "}}}));
  ASSERT_FALSE(runLoop(config(), statePath_, true, nullptr, flags_));
  json results = portal_.requests("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["path"], "/api/agent/jobs/j-1/result");
  EXPECT_EQ(results[0]["body"],
            "{\"result\":{\"error\":\"unsupported action: \\u003cb\\u003e\\u0026\"},"
            "\"status\":\"failed\"}\n");
  // The id is percent-encoded as a single path segment: "/" becomes %2F and "?" becomes %3F, while
  // the dots stay as they are, so the id cannot change the path.
  EXPECT_EQ(results[1]["path"], "/api/agent/jobs/a%2F..%2Fb%3Fc/result");
}

// runLoop runs continuously on its own thread with a StopSignal. The test polls the double's
// request log every 100 ms against one shared 15-second deadline.
TEST_F(LoopTest, IntervalFromTheAnswerAndStopWakesTheWait) {
  portal_.control("interval", {{"sec", 1}});
  StopSignal stop;
  auto done = std::async(std::launch::async,
                         [&] { return runLoop(config(), statePath_, false, &stop, flags_); });
  // A 1-second interval gives a second check-in well before the 60-second default.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (portal_.requests("checkin").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(portal_.requests("checkin").size(), 2u);

  // Now a long interval: the stop must end the wait at once, not after it.
  portal_.control("interval", {{"sec", 3600}});
  auto before = portal_.requests("checkin").size();
  while (portal_.requests("checkin").size() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The 10-second bound is far below 3600, so readiness proves the stop cut the wait short.
  // done.get() being false means a stop is a clean exit.
  stop.raise();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A credential with CR LF is refused before anything is kept. There is no state file and no
// check-in that would carry it in an Authorization header.
TEST(EnrollAnswer, LoopRefusesAHostileCredentialAndKeepsNothing) {
  PortalDouble portal;
  TempDir dir;
  LoopFlags flags;
  portal.respond("enroll", 200, R"({"deviceId":"d","credential":"c\r\nX-Injected: 1"})");
  Error err = runLoop({portal.url(), "gux_enr_tok", ""}, dir / "state.json", true, nullptr, flags);
  EXPECT_EQ(err.message(), "credential holds a control character");
  EXPECT_FALSE(pathExists(dir / "state.json"));
  EXPECT_EQ(portal.requests("checkin").size(), 0u);
}

// The token, bypass and portal URL are each checked before any request. The length-4 string keeps
// its trailing '\0', which also counts as a control character.
TEST(ConfigValues, ControlCharactersAreRefusedBeforeAnyRequest) {
  PortalDouble portal;
  TempDir dir;
  LoopFlags flags;
  struct Case {
    Config cfg;
    std::string error;
  } cases[] = {
      {{portal.url(), "gux_enr_tok\r\nX-Injected: 1", ""}, "token holds a control character"},
      {{portal.url(), "gux_enr_tok", "byp\nX-Injected: 1"}, "bypass holds a control character"},
      {{portal.url() + "\r\n", "gux_enr_tok", ""}, "portal holds a control character"},
      {{portal.url(), std::string("tok\0", 4), ""}, "token holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // runLoop and saveConfig refuse with the same message, and saveConfig creates no data
    // directory when it refuses.
    EXPECT_EQ(runLoop(c.cfg, dir / "state.json", true, nullptr, flags).message(), c.error);
    EXPECT_EQ(saveConfig(dir / "data", c.cfg).message(), c.error);
    EXPECT_FALSE(pathExists(dir / "data"));
  }
  // Across all four cases no request reached the double.
  EXPECT_EQ(portal.requests().size(), 0u);
  // Ordinary values pass.
  EXPECT_FALSE(checkConfig({"https://portal.example.com", "gux_enr_tok", "tab\tok \xe2\x82\xac"}));
}

// Each RawServer reply is cut short. The first promises 300 bytes and sends none; the second is
// chunked with no closing zero-size chunk. The loop must leave every record and currentProtection
// as they were, and once mode still returns success.
TEST(CutAnswers, TheLoopKeepsTheSettingsItHad) {
  TempDir dir;
  LoopFlags flags;
  const std::string state = R"({"deviceId":"d","credential":"cred","intervalSec":60})";
  const std::string removal = R"({"protection":true,"authorized":false})";
  const std::string tray = R"({"trayVisible":true,"version":"0.1.11"})";
  ASSERT_FALSE(writeFileAtomic(dir / "state.json", state, kModePrivate));
  ASSERT_FALSE(writeFileAtomic(dir / "removal.json", removal, kModeShared));
  ASSERT_FALSE(writeFileAtomic(dir / "tray.json", tray, kModeShared));
  for (const char* raw : {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"}) {
    SCOPED_TRACE(raw);
    RawServer server(raw);
    flags.currentProtection.store(true);
    // An empty token is enough here because state.json already holds a credential, so no
    // enrollment is attempted.
    EXPECT_FALSE(runLoop({server.url(), "", ""}, dir / "state.json", true, nullptr, flags));
    // One connection per run: the cut answer is not retried within the cycle.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(readFile(dir / "removal.json").value, removal);
    EXPECT_EQ(readFile(dir / "tray.json").value, tray);
    EXPECT_EQ(readFile(dir / "state.json").value, state);
    EXPECT_TRUE(flags.currentProtection.load());
  }
}

}  // namespace
}  // namespace gux
