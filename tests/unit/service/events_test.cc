// What the service and the agent loop write to the Event Log, read from the
// non-Windows stand-in, and the exit status a failed loop leaves with the manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "agent/runner.h"
#include "base/event_log_test_helper.h"
#include "base/fileio.h"
#include "base/wire.h"
#include "records/config.h"
#include "service/handler.h"
#include "support/portal_double.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;
using testing::PortalDouble;
using Events = std::vector<std::pair<EventId, std::string>>;

// Values searched for in every event text; the first handler test fails if either shows up.
constexpr char kToken[] = "gux_enr_TOKEN-SECRET-1";
constexpr char kBypass[] = "BYPASS-SECRET-2";

// serviceExitStatus maps how the loop ended to a pair of (service-specific flag, exit code), and
// stoppedStatus turns that pair into the last status reported to the manager.
TEST(ServiceExit, OnlyALoopErrorIsAServiceSpecificFailure) {
  struct Case {
    const char* name;
    Error loopEnd;
    std::pair<bool, uint32_t> exit;
    ServiceStatus stopped;
  } cases[] = {
      {"stopped by the manager", Error{}, {false, 0}, {kServiceStopped, 0}},
      {"an applied update", errRestart, {false, 0}, {kServiceStopped, 0}},
      {"the loop failed",
       Error::make("open config.json: no such file"),
       {true, kExitLoopFailed},
       {kServiceStopped, 0, 0, 0, 0, kErrorServiceSpecific, kExitLoopFailed}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceExitStatus(c.loopEnd), c.exit) << c.name;
    EXPECT_EQ(stoppedStatus(c.exit), c.stopped) << c.name;
  }
  // The failure code must differ from the zero that the clean endings report.
  EXPECT_NE(kExitLoopFailed, 0u);
}

// The service handler on its own task with the real loop, in a private ProgramData.
class ServiceEventsTest : public ::testing::Test {
 protected:
  // Pointing ProgramData at the private root makes dataDir() resolve inside it, so the loop reads
  // config and writes state there; events are cleared so each test sees only its own.
  void SetUp() override {
    setenv("ProgramData", root_.path.c_str(), 1);
    dir_ = dataDir();
    ASSERT_FALSE(makeDirs(dir_, kModeDirectory));
    clearReportedEvents();
  }
  // Undone after each test so later tests inherit neither the variable nor the reported events.
  void TearDown() override {
    unsetenv("ProgramData");
    clearReportedEvents();
  }
  void start() {
    // A no-op restart, so a protected stop does not launch a real restarter.
    svc_.restart = [] {};
    // Execute runs on its own thread because it blocks until a stop or the loop's end; the status
    // callback runs on that thread, hence mu_ around last_.
    done_ = std::async(std::launch::async, [this] {
      return svc_.Execute({"GuxAgent"}, events_, [this](const ServiceStatus& s) {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = s;
      });
    });
  }
  // Waits up to 30 seconds for Execute to return its exit pair; get() then hands that pair back.
  std::pair<bool, uint32_t> finish() {
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done_.get();
  }
  // Polls every 50 ms for up to 20 seconds and returns false on timeout, so the caller's ASSERT
  // fails instead of the test hanging.
  bool waitForEvent(EventId id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : reportedEvents()) {
        if (e.first == id) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static std::vector<EventId> ids(const Events& events) {
    std::vector<EventId> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }

  testing::TempDir root_{"gux-events"};
  std::string dir_;
  guxService svc_;
  ServiceEvents events_;
  std::future<std::pair<bool, uint32_t>> done_;
  std::mutex mu_;
  ServiceStatus last_;
};

TEST_F(ServiceEventsTest, ALifeOfEventsWithoutASecret) {
  PortalDouble portal;
  // Portal, enrollment token and bypass, in the order of Config's fields.
  ASSERT_FALSE(saveConfig(dir_, Config{portal.url(), kToken, kBypass}));
  // A one-second interval lets two failed check-ins, a recovery and the job all happen within the
  // waits below.
  portal.control("interval", {{"sec", 1}});
  portal.control("config", {{"uninstallProtection", true}});
  // Two queued 503 replies fail the first two check-ins; the portal answers normally after that.
  portal.respond("checkin", 503, "down for maintenance");
  portal.respond("checkin", 503, "down for maintenance");
  // An install job with an empty payload, which the loop refuses for lacking installer_url and
  // reports as kInstallJobFailed.
  portal.control(
      "jobs", json::array({{{"id", "j-1"}, {"action", "install"}, {"payload", json::object()}}}));

  start();
  ASSERT_TRUE(waitForEvent(EventId::kInstallJobFailed));
  // Stored after the jobs: a Stop from here on is a protected one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Protection comes from the portal's config after the jobs; waiting for currentProtection makes
  // the Stop below a protected one, which yields kProtectedRestart.
  while (!svc_.flags.currentProtection.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChangeRequest stop;
  stop.Cmd = kControlStop;
  events_.pushRequest(stop);
  // Even a protected stop ends Execute with (false, 0); the restart it asks for goes to the no-op
  // hook set in start().
  EXPECT_EQ(finish(), std::make_pair(false, uint32_t{0}));
  EXPECT_EQ(last_, (ServiceStatus{kServiceStopped, 0}));

  Events events = reportedEvents();
  // Two failed check-ins make one event; the good one after them another.
  EXPECT_EQ(ids(events),
            (std::vector<EventId>{EventId::kServiceStarted, EventId::kCheckinFailing,
                                  EventId::kCheckinRecovered, EventId::kInstallJobFailed,
                                  EventId::kProtectedRestart}));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].second, "service: started v0.1.11, portal " + portal.url());
  EXPECT_EQ(events[1].second, "checkin: /api/agent/checkin -> 503: down for maintenance");
  EXPECT_EQ(events[2].second, "checkin: succeeded again at " + portal.url());
  EXPECT_EQ(events[3].second, "job j-1: installer_url required");
  // The credential issued at enrollment, read back from the state file, is a third secret that no
  // event text may contain.
  const std::string credential = loadState(statePathIn(dir_)).Credential;
  ASSERT_FALSE(credential.empty());
  for (const auto& [id, text] : events) {
    for (const std::string& secret : {std::string(kToken), std::string(kBypass), credential}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(ServiceEventsTest, ALoopErrorIsAnEventAndAServiceSpecificExit) {
  // No config.json: the loop cannot start.
  start();
  // Without config.json the loop fails at once, giving the service-specific exit pair.
  EXPECT_EQ(finish(), std::make_pair(true, kExitLoopFailed));
  EXPECT_EQ(last_, stoppedStatus({true, kExitLoopFailed}));
  Events events = reportedEvents();
  ASSERT_EQ(ids(events), (std::vector<EventId>{EventId::kServiceStarted, EventId::kLoopFailed}));
  EXPECT_EQ(events[0].second, "service: started v0.1.11");
  // The text must begin with the config path, so find must return 0; the system's error text after
  // the colon is not compared.
  EXPECT_EQ(events[1].second.find("agent loop exited: open " + configPath(dir_) + ": "), 0u)
      << events[1].second;
}

TEST(LoopEvents, OnlyAnEnrollmentThePortalRefusedIsAnEvent) {
  struct Case {
    int status;
    Events events;
  } cases[] = {
      {401, {{EventId::kEnrollRejected, "enroll: /api/agent/enroll -> 401: no"}}},
      {403, {{EventId::kEnrollRejected, "enroll: /api/agent/enroll -> 403: no"}}},
      {503, {}},
  };
  PortalDouble portal;
  testing::TempDir tmp("gux-enroll-events");
  LoopFlags flags;
  for (const Case& c : cases) {
    clearReportedEvents();
    portal.respond("enroll", c.status, "no");
    // For each status the loop ends with an error; only the refusals 401 and 403 become a
    // kEnrollRejected event, and 503 reports nothing.
    EXPECT_TRUE(runLoop({portal.url(), kToken, kBypass}, tmp / "state.json", true, nullptr, flags));
    EXPECT_EQ(reportedEvents(), c.events) << c.status;
  }
  // Cleared so the last case's events do not reach a later test.
  clearReportedEvents();
}

}  // namespace
}  // namespace gux
