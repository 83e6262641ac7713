// The console agent, built with AddressSanitizer, checked for leaks by
// LeakSanitizer at the end of each run, through enrollment, check-ins and jobs.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "support/agent_process.h"
#include "support/portal_double.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;

// One `-once` cycle of the real agent binary with leak detection on.
testing::AgentRun runOnce(const std::string& portal, const std::string& dir) {
  return testing::runProcess(
      GUX_AGENT_BIN,
      {"-portal", portal, "-token", "gux_enr_leak", "-state", dir + "/state.json", "-once"},
      {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
       "LSAN_OPTIONS=exitcode=23:report_objects=1"},
      dir);
}

TEST(LeakCheck, ConsoleAgentThroughCheckinsAndJobs) {
  testing::TempDir tmp("gux-leak");
  const std::string dir = tmp.path;
  testing::PortalDouble portal;
  portal.control("config", {{"trayVisible", true}, {"uninstallProtection", true}});
  portal.control("jobs", json::array({
                             {{"id", "inv-1"}, {"action", "inventory"}},
                             {{"id", "inst-1"}, {"action", "install"}, {"payload", {{"x", 1}}}},
                             {{"id", "odd-1"}, {"action", "reboot"}},
                         }));
  // First cycle enrolls and takes the jobs; the next ones are plain check-ins,
  // then a failed one (server error) and an unreadable answer.
  std::vector<testing::AgentRun> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(runOnce(portal.url(), dir));
  portal.respond("checkin", 500, "<html>down</html>");
  runs.push_back(runOnce(portal.url(), dir));
  portal.respond("checkin", 200, "{\"jobs\":[{\"id\":");
  runs.push_back(runOnce(portal.url(), dir));

  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].err.find("LeakSanitizer"), std::string::npos) << i << ": " << runs[i].err;
    EXPECT_EQ(runs[i].err.find("AddressSanitizer"), std::string::npos) << i << ": " << runs[i].err;
    // A failed check-in still ends once mode normally; a leak would give 23.
    EXPECT_EQ(runs[i].status, 0) << i << ": " << runs[i].err;
  }
  EXPECT_EQ(portal.requests("checkin").size(), 5u);
  EXPECT_EQ(portal.requests("result").size(), 3u);
}

}  // namespace
}  // namespace gux
