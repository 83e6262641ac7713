// The agent loop and portal client against the portal double on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "client.h"
#include "fileio.h"
#include "portal_double.h"
#include "runner.h"
#include "temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;
using testing::PortalDouble;

// SetUp and TearDown both reset the global removing flag, so a test that sets it cannot affect
// later tests.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath_ = dir_ + "/state.json";
    removing.store(0);
  }
  void TearDown() override { removing.store(0); }
  std::string file(const std::string& name) { return readFile(dir_ + "/" + name).value; }
  // The portal URL, the enrollment token and an optional bypass secret, in that order.
  Config config(const std::string& bypass = "") { return {portal_.url(), "gux_enr_tok", bypass}; }

  PortalDouble portal_;
  testing::TempDir tmp_{"gux-loop"};
  const std::string dir_ = tmp_.path;
  std::string statePath_;
};

TEST_F(LoopTest, FirstRunEnrollsSavesStateAndChecksInInTheSameCycle) {
  portal_.control("interval", {{"sec", 45}});
  portal_.control("config", {{"trayVisible", true}, {"uninstallProtection", true}});
  // The third argument selects once mode, so a single cycle runs, and the null pointer means there
  // is no stop signal.
  ASSERT_FALSE(runLoop(config(), statePath_, true, nullptr));

  json reqs = portal_.requests();
  // On the first run, enrollment and the first check-in happen in the same cycle, giving exactly
  // two requests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/agent/enroll");
  EXPECT_EQ(PortalDouble::header(reqs[0], "Authorization"), "Bearer gux_enr_tok");
  EXPECT_EQ(PortalDouble::header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(PortalDouble::header(reqs[0], "x-vercel-protection-bypass"), "<absent>");
  std::string body = reqs[0]["body"];
  // The enroll body starts with agent_version, then the hostname, ends with os_version and has
  // exactly one newline, at its end.
  EXPECT_EQ(body.find("{\"agent_version\":\"0.1.11\",\"hostname\":"), 0u) << body;
  EXPECT_NE(body.find("\",\"os_version\":\"windows/amd64\"}\n"), std::string::npos) << body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);

  EXPECT_EQ(reqs[1]["path"], "/api/agent/checkin");
  // The check-in authenticates with the credential returned by enrollment, not with the enrollment
  // token.
  EXPECT_EQ(PortalDouble::header(reqs[1], "Authorization"), "Bearer cred-1");
  EXPECT_EQ(reqs[1]["body"], "{\"agent_version\":\"0.1.11\",\"status\":\"online\"}\n");

  // The state is written with two-space indentation and no trailing newline, and intervalSec takes
  // the 45 that the portal sent.
  EXPECT_EQ(
      file("state.json"),
      "{\n  \"deviceId\": \"dev-1\",\n  \"credential\": \"cred-1\",\n  \"intervalSec\": 45\n}");
  EXPECT_EQ(file("tray.json"), R"({"trayVisible":true,"version":"0.1.11"})");
  EXPECT_EQ(file("removal.json"), R"({"protection":true,"authorized":false})");
  // The portal's configuration is written to the tray and removal files, and currentProtection is
  // set to 1.
  EXPECT_EQ(currentProtection.load(), 1);
}

TEST_F(LoopTest, BypassHeaderAndPathPrefixOnEveryRequest) {
  Config cfg = config("s3cret");
  // The repeated trailing slashes collapse, so every path gets the single prefix /pfx.
  cfg.Portal += "/pfx//";
  ASSERT_FALSE(runLoop(cfg, statePath_, true, nullptr));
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
  Error err = runLoop(config(), statePath_, true, nullptr);
  EXPECT_EQ(err.message(), "/api/agent/enroll -> 500: boom");
  // A failed enrollment leaves no state file.
  EXPECT_FALSE(pathExists(statePath_));

  // A failed check-in is success in once mode.
  portal_.respond("checkin", 503, "");
  // This run enrolls again, since no state was saved, and then gets the 503 at check-in. Once mode
  // still reports success.
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr));
}

TEST_F(LoopTest, RejectedCredentialClearsStateUnlessRemoving) {
  const std::string stale = "{\"deviceId\":\"old\",\"credential\":\"revoked\",\"intervalSec\":5}";
  ASSERT_FALSE(writeFileAtomic(statePath_, stale, kModePrivate));
  removing.store(1);
  // While removing is set, the rejected credential leaves the saved state untouched.
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr));
  EXPECT_EQ(file("state.json"), stale);

  removing.store(0);
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr));
  // Without removing, the state is reset to empty fields. The next run then enrolls, and it is the
  // only enrollment, because the two earlier runs still had a credential.
  EXPECT_EQ(file("state.json"),
            "{\n  \"deviceId\": \"\",\n  \"credential\": \"\",\n  \"intervalSec\": 0\n}");
  // The next run enrolls again.
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr));
  EXPECT_EQ(portal_.requests("enroll").size(), 1u);
}

TEST_F(LoopTest, EmptyAnswersCountAsSuccess) {
  portal_.respond("enroll", 200, "");
  portal_.respond("checkin", 204, "");
  EXPECT_FALSE(runLoop(config(), statePath_, true, nullptr));
  // An empty enroll answer yields empty state, and trayVisible falls back to false.
  EXPECT_EQ(file("state.json"),
            "{\n  \"deviceId\": \"\",\n  \"credential\": \"\",\n  \"intervalSec\": 0\n}");
  EXPECT_EQ(file("tray.json"), R"({"trayVisible":false,"version":"0.1.11"})");
}

TEST_F(LoopTest, JobResultsGoToTheirOwnEndpoint) {
  portal_.control("jobs", json::array({{{"id", "j-1"}, {"action", "<b>&"}},
                                       {{"id", "a/../b?c"}, {"action", "collect "}}}));
  ASSERT_FALSE(runLoop(config(), statePath_, true, nullptr));
  json results = portal_.requests("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["path"], "/api/agent/jobs/j-1/result");
  EXPECT_EQ(results[0]["body"],
            "{\"result\":{\"error\":\"unsupported action: \\u003cb\\u003e\\u0026\"},"
            "\"status\":\"failed\"}\n");
  // The job ID is one path segment: "/" and "?" are percent-encoded, so it cannot reach another
  // endpoint.
  EXPECT_EQ(results[1]["path"], "/api/agent/jobs/a%2F..%2Fb%3Fc/result");
}

TEST_F(LoopTest, IntervalFromTheAnswerAndStopWakesTheWait) {
  portal_.control("interval", {{"sec", 1}});
  StopSignal stop;
  // Without once mode, runLoop keeps cycling on another thread until stop is raised.
  auto done =
      std::async(std::launch::async, [&] { return runLoop(config(), statePath_, false, &stop); });
  // A 1-second interval gives a second check-in well before the 60-second default.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (portal_.requests("checkin").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(portal_.requests("checkin").size(), 2u);

  // Now a long interval: the stop must end the wait at once, not after it.
  portal_.control("interval", {{"sec", 3600}});
  auto before = portal_.requests("checkin").size();
  // Waiting for one more check-in ensures that the loop has taken the 3600-second interval before
  // stop is raised.
  while (portal_.requests("checkin").size() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop.raise();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A stop ends the loop without an error.
  EXPECT_FALSE(done.get());
}

TEST(Client, ErrorTextsAndUnauthorized) {
  PortalDouble portal;
  Client c;
  c.Portal = portal.url();
  portal.respond("checkin", 401, "{\"error\":\"unauthorized\"}");
  auto r = c.Checkin("nope", "0.1.11", "online");
  EXPECT_EQ(r.err.message(), "/api/agent/checkin -> 401: {\"error\":\"unauthorized\"}");
  // Only 401 counts as unauthorized; the 403 below does not.
  EXPECT_TRUE(isUnauthorized(r.err));
  portal.respond("checkin", 403, "forbidden");
  EXPECT_FALSE(isUnauthorized(c.Checkin("x", "0.1.11", "online").err));

  auto missing = c.GetBytes(portal.url() + "/files/none.exe");
  EXPECT_EQ(missing.err.message(), "GET " + portal.url() + "/files/none.exe -> 404");
  c.Bypass = "b";
  // The file is given to the portal double in base64, and GetBytes returns the raw bytes.
  portal.control("files", {{"path", "/files/a.exe"}, {"data_b64", "TVqQ"}});
  auto got = c.GetBytes(portal.url() + "/files/a.exe");
  EXPECT_EQ(got.value, "MZ\x90");
  json dl = portal.requests("download");
  // Downloads carry the bypass secret but never the Authorization header.
  EXPECT_EQ(PortalDouble::header(dl.back(), "x-vercel-protection-bypass"), "b");
  EXPECT_EQ(PortalDouble::header(dl.back(), "Authorization"), "<absent>");

  // Vendor list: absent, empty, filled.
  Error e1 = c.PostResult("c", "1", "failed", wire::Document{{"error", "x"}}, std::nullopt);
  // With std::nullopt the vendor_ids key is omitted, an empty vector gives [], and each VendorID
  // becomes an object with vendor and vendor_device_id.
  Error e2 = c.PostResult("c", "2", "succeeded", wire::Document::object(), std::vector<VendorID>{});
  Error e3 = c.PostResult("c", "3", "succeeded", wire::Document::object(),
                          std::vector<VendorID>{{"limacharlie", "id-1"}});
  EXPECT_FALSE(e1 || e2 || e3);
  json res = portal.requests("result");
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["body"], "{\"result\":{\"error\":\"x\"},\"status\":\"failed\"}\n");
  EXPECT_EQ(res[1]["body"], "{\"result\":{},\"status\":\"succeeded\",\"vendor_ids\":[]}\n");
  EXPECT_EQ(res[2]["body"],
            "{\"result\":{},\"status\":\"succeeded\",\"vendor_ids\":[{\"vendor\":\"limacharlie\","
            "\"vendor_device_id\":\"id-1\"}]}\n");
}

TEST(Client, EscapePathSegment) {
  // Unreserved characters pass unchanged. "." and ".." are encoded in full as %2E, so they cannot
  // act as path segments, and every other byte becomes uppercase percent-hex.
  EXPECT_EQ(escapePathSegment("job-1_a.b~"), "job-1_a.b~");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
}

}  // namespace
}  // namespace gux
