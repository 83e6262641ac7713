// Job dispatch: one result per job, the vendor list rules, and the removal request.
#include <gtest/gtest.h>

#include "agent/runner.h"
#include "jobs/detect.h"
#include "support/portal_double.h"

namespace gux {
namespace {

using nlohmann::json;
using testing::PortalDouble;

// Each test gets a fresh portal double, and the client points at it. currentProtection starts true
// so the removal test can see it drop.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Portal = portal_.url();
    flags_.currentProtection.store(true);
  }
  // Every job uses the same credential and an empty third Job field, and runs synchronously
  // through handleJob.
  void dispatch(const std::string& id, const std::string& action, const std::string& payload = "") {
    handleJob(client_, "cred-x", Job{id, action, "", payload}, flags_);
  }
  // The posted result bodies, by job id.
  std::map<std::string, json> results() {
    // Keyed by job id, so a second result for the same id would replace the first.
    std::map<std::string, json> out;
    for (const auto& r : portal_.requests("result"))
      out[r["job_id"]] = json::parse(std::string(r["body"]));
    return out;
  }

  PortalDouble portal_;
  Client client_;
  LoopFlags flags_;
};

// Actions match exactly. A case change, a leading space or an empty action is rejected, and the
// action is echoed as given. One result per job means eight posted bodies for eight cases.
TEST_F(Dispatch, ActionTable) {
  struct Case {
    std::string action;
    json expected;  // the whole posted body
  } cases[] = {
      {"collect",
       {{"result",
         {{"services", {{"limacharlie_service", "absent"}, {"threatlocker_service", "absent"}}}}},
        {"status", "succeeded"},
        {"vendor_ids", json::array()}}},
      {"install", {{"result", {{"error", "installer_url required"}}}, {"status", "failed"}}},
      {"uninstall",
       {{"result", {{"error", "no uninstall method in payload"}}}, {"status", "failed"}}},
      {"Collect", {{"result", {{"error", "unsupported action: Collect"}}}, {"status", "failed"}}},
      {"Install", {{"result", {{"error", "unsupported action: Install"}}}, {"status", "failed"}}},
      {" collect", {{"result", {{"error", "unsupported action:  collect"}}}, {"status", "failed"}}},
      {"", {{"result", {{"error", "unsupported action: "}}}, {"status", "failed"}}},
      {"<a>&", {{"result", {{"error", "unsupported action: <a>&"}}}, {"status", "failed"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    dispatch("job-" + std::to_string(i), cases[i].action, "{}");
  auto got = results();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got["job-" + std::to_string(i)], cases[i].expected) << "action: " << cases[i].action;
  }
  // Angle brackets and ampersands go out escaped.
  auto raw = portal_.requests("result").back()["body"].get<std::string>();
  EXPECT_NE(raw.find("unsupported action: \\u003ca\\u003e\\u0026"), std::string::npos) << raw;
}

TEST_F(Dispatch, RemovalReportsFirstThenDropsProtectionAndStartsTheHelper) {
  // Every result post fails with 500, yet the removal must still go ahead.
  portal_.respond("result", 500, "down");
  ::testing::internal::CaptureStderr();
  dispatch("rm", "remove-agent");
  dispatch("after", "Reboot");  // later jobs are still dispatched
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(flags_.removing.load());
  EXPECT_FALSE(flags_.currentProtection.load());
  auto reqs = portal_.requests("result");
  ASSERT_EQ(reqs.size(), 2u);
  // The body is compared byte for byte, including the trailing newline.
  EXPECT_EQ(reqs[0]["body"], "{\"result\":{\"status\":\"removing\"},\"status\":\"succeeded\"}\n");
  EXPECT_EQ(reqs[1]["job_id"], "after");

  // The failed post is logged before the removal goes ahead all the same.
  size_t posted = log.find("post result for job rm: /api/agent/jobs/rm/result -> 500: down");
  size_t removal =
      log.find("remove-agent: portal requested removal; disabling protection and self-removing");
  size_t spawn = log.find(
      "remove-agent: spawn self-removal helper: exec: \"cmd\": executable "
      "file not found in $PATH");
  ASSERT_NE(posted, std::string::npos) << log;
  ASSERT_NE(removal, std::string::npos) << log;
  ASSERT_NE(spawn, std::string::npos) << log;
  EXPECT_LT(posted, removal);
  EXPECT_LT(removal, spawn);
}

TEST(SelfRemoval, CommandLineNamesPingByFullPath) {
  // ping is named by its full path under the given system folder. The executable path is quoted
  // because it contains a space.
  EXPECT_EQ(
      selfRemovalCommandLine("C:\\Program Files\\Gux\\gux-agent.exe", "C:\\Windows\\system32"),
      "cmd /c C:\\Windows\\system32\\ping.exe -n 3 127.0.0.1 >nul & "
      "\"C:\\Program Files\\Gux\\gux-agent.exe\" __removeself");
}

}  // namespace
}  // namespace gux
