// The self-update's roll-back helper on a real data directory: waiting for the
// new build's confirmation, the roll-back's files, its log line and event, and
// the Stop it makes, which must not bring the new build back.
#include "service/update_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/runner.h"
#include "base/event_log_test_helper.h"
#include "base/fileio.h"
#include "records/config.h"
#include "records/update_records.h"
#include "service/handler.h"
#include "support/fake_service_manager.h"
#include "support/program_data.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using namespace std::chrono_literals;

TEST(UpdateWatch, TheHelperIsTheOldFileWithTheLimitAlone) {
  EXPECT_EQ(updateWatcherCommandLine("C:\\ProgramData\\GuxAgent\\gux-agent.old", 600s),
            "C:\\ProgramData\\GuxAgent\\gux-agent.old __watchupdate 600");
  EXPECT_EQ(updateWatcherCommandLine("C:\\Gux Data\\gux-agent.old", 5s),
            "\"C:\\Gux Data\\gux-agent.old\" __watchupdate 5");
}

TEST(UpdateWatch, AnyOtherLimitIsRefused) {
  for (const char* arg : {"", "0", "-5", "abc", "5s", "86401", "99999999999"}) {
    EXPECT_EQ(runUpdateWatcher(arg), 2) << arg;
  }
}

// A private ProgramData whose data directory holds a swapped update: the new
// build at gux-agent.exe, the previous one as gux-agent.old, the pending record.
class Watch : public testing::ProgramDataTest {
 protected:
  void SetUp() override {
    testing::ProgramDataTest::SetUp();
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, "gux-agent.exe"), "new build", kModeProgram));
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, "gux-agent.old"), "old build", kModeProgram));
    ASSERT_FALSE(records().recordSwap(pending_));
    clearReportedEvents();
  }

  UpdateRecords records() const { return UpdateRecords(dir_); }
  // The service as the helper sees it: each call noted, a Stop with whether
  // the record said "rolling back" at the time.
  testing::FakeServiceManager& service() {
    service_.registered = service_.running = true;
    service_.onCall = [this](const std::string& call) {
      calls_.push_back(call == "stop" && records().rollingBack() ? "stop (rolling back)" : call);
    };
    return service_;
  }
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out[e.path().filename()] = readFile(e.path()).value;
    }
    return out;
  }

  const PendingUpdate pending_{"0.1.12", "ab12", "0.1.11", false};
  std::vector<std::string> calls_;
  testing::FakeServiceManager service_;
};

TEST_F(Watch, ANewBuildThatChecksInIsKept) {
  auto confirm = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(100ms);
    records().confirm(joinPath(dir_, "gux-agent.exe"));
  });
  EXPECT_EQ(watchUpdate(dir_, 30s, service(), 10ms), WatchOutcome::kConfirmed);
  confirm.get();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"gux-agent.exe", "new build"}}));
}

TEST_F(Watch, AnotherUpdatesRecordIsLeftToItsOwnWatcher) {
  auto replace = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(100ms);
    return records().recordSwap(PendingUpdate{"0.1.13", "cd34", "0.1.12", false});
  });
  EXPECT_EQ(watchUpdate(dir_, 30s, service(), 10ms), WatchOutcome::kConfirmed);
  EXPECT_FALSE(replace.get());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Watch, NothingPendingNothingDone) {
  ASSERT_FALSE(removeFile(joinPath(dir_, kPendingUpdateFile)));
  EXPECT_EQ(watchUpdate(dir_, 1s, service(), 10ms), WatchOutcome::kNothingPending);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(files().at("gux-agent.exe"), "new build");
}

TEST_F(Watch, ANewBuildThatDoesNotCheckInIsRolledBack) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchUpdate(dir_, 1s, service(), 10ms), WatchOutcome::kRolledBack);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "update: rolled back to 0.1.11: 0.1.12 did not check in within 1s";
  EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << log;
  EXPECT_EQ(reportedEvents(),
            (std::vector<std::pair<EventId, std::string>>{{EventId::kUpdateRolledBack, line}}));
  // Stopped while the record said so, started after the files were back.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop (rolling back)", "start"}));
  auto after = files();
  EXPECT_EQ(after.at("gux-agent.exe"), "old build");
  after.erase("gux-agent.exe");
  after.erase("update-rejected.json");
  EXPECT_TRUE(after.empty()) << after.begin()->first;
  auto rejected = records().rejected();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(std::tie(rejected->Version, rejected->Sha256), std::make_tuple("0.1.12", "ab12"));
  EXPECT_FALSE(records().rollingBack());
}

TEST_F(Watch, WithoutThePreviousBuildTheNewOneStays) {
  ASSERT_FALSE(removeFile(joinPath(dir_, "gux-agent.old")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchUpdate(dir_, 1s, service(), 10ms), WatchOutcome::kRollBackFailed);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" update: roll-back of 0.1.12 failed: the previous build "), std::string::npos)
      << log;
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop (rolling back)", "start"}));
  // No record left to keep the protected restart off or the new build unconfirmed.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"gux-agent.exe", "new build"}}));
}

TEST_F(Watch, ABuildThatDoesNotStopHasItsProcessEnded) {
  service();
  service_.hangs = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchUpdate(dir_, 1s, service_, 10ms), WatchOutcome::kRolledBack);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop (rolling back)", "endProcess", "start"}));
  EXPECT_EQ(files().at("gux-agent.exe"), "old build");
}

TEST_F(Watch, TheRollBacksStopDoesNotRestartTheService) {
  // The new build's handler, under protection, takes the helper's Stop.
  auto stopWith = [this](bool rollingBack) {
    PendingUpdate pending{"0.1.12", "ab12", "0.1.11", false};
    EXPECT_FALSE(records().recordSwap(pending));
    if (rollingBack) {
      EXPECT_FALSE(records().beginRollBack(pending));
    }
    int restarts = 0;
    guxService svc;
    svc.runLoop = [](StopSignal* stop, LoopFlags& flags) {
      flags.currentProtection.store(true);
      stop->waitFor(std::chrono::hours(1));
      return Error{};
    };
    svc.restart = [&] { ++restarts; };
    ServiceEvents events;
    auto done = std::async(std::launch::async,
                           [&] { return svc.Execute({}, events, [](const ServiceStatus&) {}); });
    while (!svc.flags.currentProtection.load()) std::this_thread::sleep_for(5ms);
    ChangeRequest stopRequest;
    stopRequest.Cmd = kControlStop;
    events.pushRequest(stopRequest);
    done.get();
    return restarts;
  };
  EXPECT_EQ(stopWith(true), 0);
  // Merely pending, a Stop is protected as ever.
  EXPECT_EQ(stopWith(false), 1);
}

}  // namespace
}  // namespace gux
