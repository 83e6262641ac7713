// The order of installation, upgrade and removal, driven with a service manager
// kept in memory over a real data directory: what is on disk at each call to
// the manager, and what a failed call leaves behind.
#include "service/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "base/fileio.h"
#include "records/config.h"
#include "records/update_records.h"
#include "service/registration.h"
#include "service/uninstall.h"
#include "support/fake_service_manager.h"
#include "support/program_data.h"

namespace gux {
namespace {

using Calls = std::vector<std::string>;

class Order : public testing::ProgramDataTest {
 protected:
  void SetUp() override {
    testing::ProgramDataTest::SetUp();
    // GUX_TINY_EXE names a small executable whose bytes serve as the image the tests install.
    auto tiny = readFile(GUX_TINY_EXE);
    ASSERT_FALSE(tiny.err);
    image_ = tiny.value;
    // What each call to the manager finds in the data directory.
    manager_.onCall = [this](const std::string& call) { seen_[call] = files(); };
  }
  // The image bytes with the path they were downloaded to; installation writes image_ into dir_ as
  // kInstalledExe.
  InstallSource source() const { return InstallSource{image_, root_ / "Downloads/gux-agent.exe"}; }
  std::string installed() const { return joinPath(dir_, kInstalledExe); }
  // The data directory's file names.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Only top-level names, sorted so comparisons with expected lists do not depend on directory
    // order.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // For a call never made, operator[] yields an empty list, so the answer is false.
  bool sawFile(const std::string& call, const std::string& name) {
    const auto& names = seen_[call];
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::string image_;
  testing::FakeServiceManager manager_;
  // One snapshot per call name; a second call of the same name replaces the earlier snapshot.
  std::map<std::string, std::vector<std::string>> seen_;
  const Config cfg_{"https://portal.example.com", "gux_enr_tok", "byp"};
};

TEST_F(Order, AnInstallationWritesItsFilesBeforeItCreatesTheServiceAndStartsItLast) {
  // installWith returns a false Error on success.
  ASSERT_FALSE(installWith(manager_, dir_, source(), cfg_, Installer::kMsi));
  EXPECT_EQ(manager_.calls, (Calls{"exists", "create", "start"}));
  // The executable and config exist by the time create runs, so the service can never start
  // without them.
  EXPECT_TRUE(sawFile("create", kInstalledExe));
  EXPECT_TRUE(sawFile("create", kConfigFile));
  EXPECT_EQ(manager_.commandLine, serviceCommandLine(installed()));
  EXPECT_EQ(readFile(installed()).value, image_);
  EXPECT_EQ(loadConfig(dir_).value.Token, "gux_enr_tok");
  EXPECT_TRUE(manager_.running);
}

TEST_F(Order, RecordsAUserLeftBeforeTheFirstInstallationAreNotTrusted) {
  // Planted in a folder made before the agent: each would keep a protected
  // agent down once stopped, or steer its updates.
  const char* planted[] = {kAllowUninstallFile, kUpgradeMarkerFile, kPendingUpdateFile,
                           kRejectedUpdateFile, kOldBuildFile,      kNewBuildFile,
                           kStateFile,          kRemovalFile};
  for (const char* name : planted) {
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, name), "planted", kModeShared)) << name;
  }
  ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kLogFile), "a line\n", kModeShared));
  // Installation deletes the planted records before it creates the service and keeps the log.
  ASSERT_FALSE(installWith(manager_, dir_, source(), cfg_, Installer::kMsi));
  for (const char* name : planted) EXPECT_FALSE(sawFile("create", name)) << name;
  // files() is sorted, so this list is in name order.
  EXPECT_EQ(files(), (std::vector<std::string>{kLogFile, kConfigFile, kInstalledExe}));
}

TEST_F(Order, ARecordThatCannotBeRemovedStopsTheFirstInstallation) {
  // A marker that stays (here a folder with something in it; on Windows also a
  // file a user holds open) would go on steering the service.
  ASSERT_FALSE(makeDirs(joinPath(dir_, kAllowUninstallFile) + "/held", kModeDirectory));
  EXPECT_TRUE(installWith(manager_, dir_, source(), cfg_, Installer::kMsi));
  EXPECT_EQ(manager_.calls, (Calls{"exists"}));
  EXPECT_FALSE(pathExists(installed()));
}

TEST_F(Order, ARefusedInstallationWritesNothing) {
  struct Case {
    const char* name;
    bool registered;
    Config cfg;
    const char* failing;  // the manager call that fails, if any
    std::string error;
    Calls calls;
  } cases[] = {
      {"already installed", true, cfg_, "", "already installed", {"exists"}},
      {"a value config.json refuses",
       false,
       Config{cfg_.Portal, "tok\r\nX: 1", ""},
       "",
       "write config: token holds a control character",
       {"exists"}},
      {"the manager cannot tell", false, cfg_, "exists", "access denied", {"exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServiceManager manager;
    manager.registered = c.registered;
    // An empty failing name means no manager call fails; *c.failing tests for that.
    if (*c.failing) manager.failures[c.failing] = Error::make("access denied");
    Error err = installWith(manager, dir_, source(), c.cfg, Installer::kCommandLine);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_EQ(manager.calls, c.calls);
    // Every case is refused before anything is written, so the data directory stays empty.
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(Order, AServiceThatCannotBeCreatedIsNotStarted) {
  manager_.failures["create"] = Error::make("create service: denied");
  // The manager's error message comes back unchanged, and no start follows the failed create.
  EXPECT_EQ(installWith(manager_, dir_, source(), cfg_, Installer::kMsi).message(),
            "create service: denied");
  EXPECT_EQ(manager_.calls, (Calls{"exists", "create"}));
}

// An installed agent that a self-update had moved on: its previous build and
// pending record are there.
class Upgrade : public Order {
 protected:
  void SetUp() override {
    Order::SetUp();
    ASSERT_FALSE(saveConfig(dir_, Config{"https://old.example.com", "gux_enr_old", "old"}));
    ASSERT_FALSE(writeFileAtomic(installed(), "installed build", kModeProgram));
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kOldBuildFile), "previous build", kModeProgram));
    // A pending record from an earlier self-update, which the upgrade must clear.
    ASSERT_FALSE(UpdateRecords(dir_).recordSwap(PendingUpdate{"0.1.12", "ab", "0.1.11", false}));
    manager_.registered = manager_.running = true;
  }
};

TEST_F(Upgrade, TheBuildIsReplacedWhileTheServiceIsStoppedUnderTheMarker) {
  const Config given{"https://new.example.com", "", ""};
  // The service exists, so the upgrade stops it, replaces the build and starts it again, with no
  // create.
  ASSERT_FALSE(upgradeWith(manager_, dir_, source(), given, Installer::kMsi));
  EXPECT_EQ(manager_.calls, (Calls{"exists", "stop", "start"}));
  // The Stop finds the marker, so a protected agent does not schedule its restart.
  EXPECT_TRUE(sawFile("stop", kUpgradeMarkerFile));
  EXPECT_TRUE(manager_.running);
  EXPECT_EQ(readFile(installed()).value, image_);
  // The given portal replaces the stored one, while the empty token and bypass keep the stored
  // values.
  Config now = loadConfig(dir_).value;
  EXPECT_EQ(std::tie(now.Portal, now.Token, now.Bypass),
            std::make_tuple("https://new.example.com", "gux_enr_old", "old"));
  // No roll-back wants the replaced build back.
  for (const char* gone : {kUpgradeMarkerFile, kOldBuildFile, kPendingUpdateFile}) {
    EXPECT_FALSE(pathExists(joinPath(dir_, gone))) << gone;
  }
}

TEST_F(Upgrade, AServiceThatDoesNotStopKeepsItsBuild) {
  manager_.hangs = true;
  EXPECT_EQ(upgradeWith(manager_, dir_, source(), Config{}, Installer::kMsi).message(),
            "stop service: still running");
  EXPECT_EQ(manager_.calls, (Calls{"exists", "stop"}));
  EXPECT_EQ(readFile(installed()).value, "installed build");
  EXPECT_FALSE(pathExists(joinPath(dir_, kUpgradeMarkerFile)));
  EXPECT_TRUE(UpdateRecords(dir_).pending());
}

TEST_F(Upgrade, AServiceRemovedMeanwhileIsInstalledAnewOnlyWithAPortal) {
  manager_.registered = manager_.running = false;
  EXPECT_EQ(upgradeWith(manager_, dir_, source(), Config{}, Installer::kMsi).message(),
            "install: --portal is required");
  EXPECT_EQ(manager_.calls, (Calls{"exists"}));
  // What the removal left holds no token to enroll with: one is needed, as
  // for a first installation.
  const Config noToken{cfg_.Portal, "", ""};
  EXPECT_EQ(upgradeWith(manager_, dir_, source(), noToken, Installer::kMsi).message(),
            "install: --token is required for a first installation (this build has no fallback "
            "enrollment token)");
  EXPECT_EQ(readFile(installed()).value, "installed build");
  manager_.calls.clear();
  ASSERT_FALSE(upgradeWith(manager_, dir_, source(), cfg_, Installer::kMsi));
  // The fallback installation checks existence again, so exists appears twice before create and
  // start.
  EXPECT_EQ(manager_.calls, (Calls{"exists", "exists", "create", "start"}));
}

class ServiceRemoval : public Order {};

TEST_F(ServiceRemoval, TheMarkerIsWrittenAndTheServiceDisabledBeforeItIsStoppedAndDeleted) {
  ASSERT_FALSE(saveConfig(dir_, cfg_));
  ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kStateFile), "{}", kModePrivate));
  ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kRemovalFile), "{}", kModeShared));
  manager_.registered = manager_.running = true;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(uninstallWith(manager_, dir_));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Disabling comes first, with the allow-uninstall marker already written, so the stop that
  // follows meets no protected restart.
  EXPECT_EQ(manager_.calls, (Calls{"disable", "exists", "stop", "remove"}));
  EXPECT_TRUE(sawFile("disable", kAllowUninstallFile));
  // Removal leaves the tray state hidden.
  EXPECT_EQ(readTrayState(dir_).value.TrayVisible, false);
  EXPECT_FALSE(manager_.registered);
  EXPECT_NE(log.find("uninstall: stopped=true\n"), std::string::npos) << log;
  // What goes with the service; the rest waits for the leftovers' clean-up.
  EXPECT_EQ(files(), (std::vector<std::string>{kRemovalFile, kTrayFile}));
}

TEST_F(ServiceRemoval, ADeleteThatFailsIsTheRemovalsError) {
  // A stop that never finishes does not prevent the delete; the delete's error becomes the result,
  // and both outcomes are logged.
  manager_.registered = manager_.running = true;
  manager_.hangs = true;
  manager_.failures["remove"] = Error::make("The service has been marked for deletion.");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(uninstallWith(manager_, dir_).message(), "The service has been marked for deletion.");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("uninstall: stopped=false\n"), std::string::npos) << log;
  EXPECT_NE(log.find("uninstall: Delete: The service has been marked for deletion.\n"),
            std::string::npos)
      << log;
}

TEST_F(ServiceRemoval, NoServiceNothingStopped) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(uninstallWith(manager_, dir_).message(), "service not installed");
  ::testing::internal::GetCapturedStderr();
  // With no service registered, disable is still called first, then exists finds nothing and no
  // stop or remove follows.
  EXPECT_EQ(manager_.calls, (Calls{"disable", "exists"}));
}

TEST_F(ServiceRemoval, LeftoversGoAndTheLogAndTheHiddenTrayStay) {
  const std::vector<std::string> kept = {kLogFile, kTrayFile, "other.txt"};
  // filesRemoved lists the leftovers; the kept names, including an unrelated other.txt, must
  // survive.
  std::vector<std::string> all = filesRemoved(OnRemoval::kLeftover);
  all.insert(all.end(), kept.begin(), kept.end());
  for (const std::string& name : all) {
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, name), "x", kModePrivate)) << name;
  }
  removeLeftovers();
  removeLeftovers();  // nothing left: no failure either
  for (const std::string& name : all) {
    bool stays = std::find(kept.begin(), kept.end(), name) != kept.end();
    EXPECT_EQ(pathExists(joinPath(dir_, name)), stays) << name;
  }
  // The installed executable, config, state and removal record are all among the leftovers.
  for (const char* name : {kInstalledExe, kConfigFile, kStateFile, kRemovalFile}) {
    const auto files = filesRemoved(OnRemoval::kLeftover);
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
}

}  // namespace
}  // namespace gux
