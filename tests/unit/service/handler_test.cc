// The service handler with the real agent loop against the portal double, its
// stop decision, and the values it hands to Windows to restart itself.
#include "service/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "agent/runner.h"
#include "base/fileio.h"
#include "records/config.h"
#include "service/install.h"
#include "service/uninstall.h"
#include "support/portal_double.h"
#include "support/program_data.h"

namespace gux {
namespace {

using testing::PortalDouble;

// The case names give StopFacts' positional fields: shutdown, protection, removal, upgrade and
// roll-back; only a plain stop with protection and none of the others restarts.
TEST(StopDecision, OnlyAStopOfAProtectedAgentThatNothingIsReplacingRestartsIt) {
  struct Case {
    const char* name;
    StopFacts facts;
    bool restarts;
  } cases[] = {
      {"a stop, protected", {false, true, false, false, false}, true},
      {"a stop, unprotected", {false, false, false, false, false}, false},
      {"a shutdown, protected", {true, true, false, false, false}, false},
      {"a removal's stop", {false, true, true, false, false}, false},
      {"an upgrade's stop", {false, true, false, true, false}, false},
      {"a roll-back's stop", {false, true, false, false, true}, false},
      {"all of them", {true, true, true, true, true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(restartsOnStop(c.facts), c.restarts) << c.name;
}

// --- the handler ------------------------------------------------------------

class ServiceHandlerTest : public testing::ProgramDataTest {
 protected:
  // Runs Execute on its own task with the real loop (unless `loop` is given);
  // the restarter only counts its starts.
  void start(std::function<Error(StopSignal*, LoopFlags&)> loop = nullptr) {
    svc_.runLoop = std::move(loop);
    // Counts restarts in an atomic, since the hook runs on Execute's thread while the test thread
    // reads the count.
    svc_.restart = [this] { ++restarts_; };
    // Each status report is appended under mu_, as Execute reports from its own thread.
    done_ = std::async(std::launch::async, [this] {
      return svc_.Execute({"GuxAgent"}, events_, [this](const ServiceStatus& s) {
        std::lock_guard<std::mutex> lock(mu_);
        reports_.push_back(s);
      });
    });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while Execute keeps
  // appending.
  std::vector<ServiceStatus> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Waits until the loop has finished its first check-in.
  void waitForCheckin(bool protection) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed: a check-in request can reach the portal before its reply has set
    // currentProtection.
    while ((portal_.requests("checkin").empty() ||
            svc_.flags.currentProtection.load() != protection) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Fails once the 20-second deadline passes without protection reaching the wanted value.
    ASSERT_EQ(svc_.flags.currentProtection.load(), protection);
  }
  // The default (false, 0) is the exit pair of a clean stop.
  void finish(std::pair<bool, uint32_t> exit = {false, 0}) {
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done_.get(), exit);
  }
  void send(uint32_t cmd) {
    ChangeRequest r;
    r.Cmd = cmd;
    // Each request carries the most recent status the handler reported.
    r.CurrentStatus = reports().back();
    events_.pushRequest(r);
  }

  PortalDouble portal_;
  guxService svc_;
  ServiceEvents events_;
  std::future<std::pair<bool, uint32_t>> done_;
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
  std::atomic<int> restarts_{0};
};

// The three statuses of a plain life: start pending, running while accepting stop and shutdown,
// then stopped.
const ServiceStatus kStartPending{kServiceStartPending, 0};
const ServiceStatus kRunning{kServiceRunning, kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopped{kServiceStopped, 0};

// How the allow-uninstall marker is planted: absent, a file with content, an empty file, or a
// directory.
enum class Marker { kNone, kFile, kEmptyFile, kFolder };

struct StopCase {
  const char* name;
  uint32_t control;
  bool protection;
  Marker marker;
  int restarts;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTable : public ServiceHandlerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTable, RestartsOnlyOnAStopUnderProtectionWithoutTheMarker) {
  const StopCase& c = GetParam();
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  portal_.control("config", {{"uninstallProtection", c.protection}});
  const std::string marker = joinPath(dir_, "allow-uninstall");
  if (c.marker == Marker::kFile) {
    ASSERT_FALSE(writeFileAtomic(marker, "1", kModeShared));
  } else if (c.marker == Marker::kEmptyFile) {
    ASSERT_FALSE(writeFileAtomic(marker, "", kModeShared));
  } else if (c.marker == Marker::kFolder) {
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
  }
  // Any of the three forms counts as the marker: an empty file or a directory allows uninstalling
  // as a file with content does.
  EXPECT_EQ(uninstallAllowed(), c.marker != Marker::kNone);

  start();
  // Waiting for the check-in makes the portal's protection setting the one in force when the
  // control arrives.
  waitForCheckin(c.protection);
  send(c.control);
  finish();
  // Only StopProtected restarts: the marker, absent protection and a shutdown each prevent it.
  EXPECT_EQ(restarts_.load(), c.restarts);
  // The reports are the same three whatever the decision, since the restart goes through the hook
  // rather than a status.
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

INSTANTIATE_TEST_SUITE_P(
    Service, StopTable,
    ::testing::Values(StopCase{"StopProtected", kControlStop, true, Marker::kNone, 1},
                      StopCase{"StopProtectedMarker", kControlStop, true, Marker::kFile, 0},
                      StopCase{"StopProtectedEmptyMarker", kControlStop, true, Marker::kEmptyFile,
                               0},
                      StopCase{"StopProtectedMarkerFolder", kControlStop, true, Marker::kFolder, 0},
                      StopCase{"StopUnprotected", kControlStop, false, Marker::kNone, 0},
                      StopCase{"ShutdownProtected", kControlShutdown, true, Marker::kNone, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceHandlerTest, InterrogateReportsAgainAndOtherCodesAreIgnored) {
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  start();
  waitForCheckin(false);
  // Each interrogate brings a fresh Running report; pause, continue and parameter change bring
  // none.
  send(kControlInterrogate);
  send(2);   // pause
  send(3);   // continue
  send(10);  // parameter change
  send(kControlInterrogate);
  // Still running: the loop keeps its task until the stop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Four reports are start pending, running, and one per interrogate.
  while (reports().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A zero wait checks that Execute is still running after the ignored codes.
  EXPECT_EQ(done_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  send(kControlStop);
  finish();
  EXPECT_EQ(reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kRunning, kStopped}));
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(ServiceHandlerTest, LoopFailureIsLoggedAndNotRestarted) {
  // No config.json: the real loop cannot start.
  ::testing::internal::CaptureStderr();
  start();
  // A service-specific exit code, so the failure actions restart the service.
  finish({true, kExitLoopFailed});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" agent loop exited: open " + configPath(dir_) + ": "), std::string::npos)
      << log;
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning,
                                                   stoppedStatus({true, kExitLoopFailed})}));
}

TEST_F(ServiceHandlerTest, LoopEndingForAnUpdateRestartsWithoutALogLine) {
  ::testing::internal::CaptureStderr();
  // A loop that returns errRestart at once, as an applied update ends it.
  start([](StopSignal*, LoopFlags&) { return errRestart; });
  finish();
  // No stderr output: an update's ending is not logged as a failure.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The handler calls its restart hook exactly once and still reports a clean stop.
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

TEST(Service, RestarterCommandLineNamesItsToolsByFullPath) {
  // ping and sc are named by full paths built from the given system directory; five pings to the
  // loopback address delay the start that follows the &.
  EXPECT_EQ(restarterCommandLine("C:\\Windows\\system32"),
            "cmd /c \"C:\\Windows\\system32\\ping.exe -n 5 127.0.0.1 >nul & "
            "C:\\Windows\\system32\\sc.exe start GuxAgent\"");
}

// The image name is compared ignoring case but must match whole; session 0 is required unless wine
// is set, where services.exe in session 1 also counts.
TEST(Service, StartedByServiceManagerRule) {
  struct Case {
    const char* image;
    uint32_t session;
    bool wine;
    bool want;
  } cases[] = {{"services.exe", 0, false, true},   {"SERVICES.EXE", 0, false, true},
               {"services.exe", 1, false, false},  {"explorer.exe", 0, false, false},
               {"cmd.exe", 0, false, false},       {"services.exe", 1, true, true},
               {"explorer.exe", 1, true, false},   {"", 0, false, false},
               {"services.exe.x", 0, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(startedByServiceManager(c.image, c.session, c.wine), c.want)
        << c.image << " session " << c.session << " wine " << c.wine;
  }
}

TEST_F(ServiceHandlerTest, StopDuringAnUpgradeDoesNotRestartAProtectedAgent) {
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  portal_.control("config", {{"uninstallProtection", true}});
  // The upgrade marker differs from the allow-uninstall marker: upgradeUnderWay sees it and
  // uninstallAllowed does not, yet it still prevents the protected restart.
  ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kUpgradeMarkerFile), "1", kModeShared));
  EXPECT_TRUE(upgradeUnderWay());
  EXPECT_FALSE(uninstallAllowed());
  start();
  waitForCheckin(true);
  send(kControlStop);
  finish();
  EXPECT_EQ(restarts_.load(), 0);
}

}  // namespace
}  // namespace gux
