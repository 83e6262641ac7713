// The console agent, built with AddressSanitizer, checked for leaks by
// LeakSanitizer at the end of each run, through enrollment, check-ins and jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "fileio.h"
#include "portal_double.h"
#include "temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;

struct AgentExit {
  int status = -1;
  std::string err;
};

// One `-once` cycle of the real agent binary with leak detection on.
AgentExit runOnce(const std::string& portal, const std::string& dir) {
  std::vector<std::string> args = {
      GUX_AGENT_BIN, "-portal",           portal, "-token", "gux_enr_leak",
      "-state",      dir + "/state.json", "-once"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
                                  "LSAN_OPTIONS=exitcode=23:report_objects=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string errPath = dir + "/.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  AgentExit r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.err = readFile(errPath).value;
  return r;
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
  std::vector<AgentExit> runs;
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
