// The service handler with the real agent loop against the portal double, the
// removal gate, and the values the service hands to Windows.
#include "service/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <tuple>

#include "agent/removal.h"
#include "agent/runner.h"
#include "base/fileio.h"
#include "records/config.h"
#include "support/portal_double.h"

namespace gux {
namespace {

using testing::PortalDouble;

// A private ProgramData for one test, so dataDir() points into it.
class DataDirTest : public ::testing::Test {
 protected:
  // Points ProgramData at a fresh temporary directory so that dataDir() resolves inside it, and
  // records the earlier value so TearDown can put it back. currentProtection is process-wide state
  // that handler tests leave set, so each test starts it from 0.
  void SetUp() override {
    char tmpl[] = "/tmp/gux-service-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so the result is copied into root_ before tmpl
    // goes out of scope.
    root_ = mkdtemp(tmpl);
    const char* old = getenv("ProgramData");
    // Keeps "unset" apart from "set to empty", so TearDown restores exactly what was there before.
    oldProgramData_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("ProgramData", root_.c_str(), 1);
    // Read only after setenv, so the directory lands under root_ and not under the real
    // ProgramData.
    dir_ = dataDir();
    // makeDirs returns an Error that converts to true only when something failed, so success reads
    // as false here and in every ASSERT_FALSE below.
    ASSERT_FALSE(makeDirs(dir_, kModeDirectory));
    currentProtection.store(0);
  }
  void TearDown() override {
    // The environment is restored first. remove_all then deletes root_ together with everything
    // the test wrote into dir_.
    if (oldProgramData_) {
      setenv("ProgramData", oldProgramData_->c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
    std::filesystem::remove_all(root_);
    currentProtection.store(0);
  }

  // The temporary root that stands in for ProgramData.
  std::string root_;
  // The agent's data directory under root_, as dataDir() reports it.
  std::string dir_;
  // nullopt means ProgramData was unset before the test and must be unset again afterwards.
  std::optional<std::string> oldProgramData_;
};

// --- the handler ------------------------------------------------------------

class ServiceHandlerTest : public DataDirTest {
 protected:
  // Runs Execute on its own task with the real loop (unless `loop` is given);
  // the restarter only counts its starts.
  void start(std::function<Error(StopSignal*)> loop = nullptr) {
    // Setting runLoop before the task starts means Execute never sees a half-set handler.
    svc_.runLoop = std::move(loop);
    // The restarter only counts its starts, so a restart the handler asks for is visible to the
    // test and nothing really relaunches.
    svc_.restart = [this] { ++restarts_; };
    // std::launch::async gives Execute its own thread. done_ later yields the pair Execute
    // returns, which finish() compares.
    done_ = std::async(std::launch::async, [this] {
      // The status callback runs on Execute's thread while the test reads reports_, so each push
      // takes mu_.
      return svc_.Execute({"GuxAgent"}, events_, [this](const ServiceStatus& s) {
        std::lock_guard<std::mutex> lock(mu_);
        reports_.push_back(s);
      });
    });
  }
  // Returns a copy taken under the lock, so callers can inspect it while the handler keeps
  // reporting.
  std::vector<ServiceStatus> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Waits until the loop has finished its first check-in.
  void waitForCheckin(bool protection) {
    // Polls every 50 ms, for at most 20 s, until the portal double has seen a check-in and the
    // global protection flag holds the value the portal served. After a timeout the assertion
    // below reports the mismatch instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((portal_.requests("checkin").empty() || currentProtection.load() != protection) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // currentProtection holds an int, so the bool is mapped to 1 or 0 before comparing.
    ASSERT_EQ(currentProtection.load(), protection ? 1 : 0);
  }
  // The default {false, 0} is the result the tests expect from a plain stop. The bounded wait
  // makes a hung handler fail here before get() is called.
  void finish(std::pair<bool, uint32_t> exit = {false, 0}) {
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done_.get(), exit);
  }
  // Sends the latest reported status along with the control. reports() must already hold at least
  // one entry, so callers use send only after the handler has reported.
  void send(uint32_t cmd) {
    ChangeRequest r;
    r.Cmd = cmd;
    r.CurrentStatus = reports().back();
    events_.pushRequest(r);
  }

  // The portal double the real loop checks in with; its url goes into config.json.
  PortalDouble portal_;
  guxService svc_;
  // The queue that carries control requests from the test to Execute.
  ServiceEvents events_;
  std::future<std::pair<bool, uint32_t>> done_;
  // Guards reports_, which is written on Execute's thread.
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
  // Atomic because the restarter increments it on the handler's thread while the test reads it.
  std::atomic<int> restarts_{0};
};

// The three statuses a run is expected to report. Only the running one accepts controls, namely
// stop and shutdown.
const ServiceStatus kStartPending{kServiceStartPending, 0};
const ServiceStatus kRunning{kServiceRunning, kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopped{kServiceStopped, 0};

// How the allow-uninstall marker is laid out in the data directory: absent, a file with content,
// an empty file, or a directory.
enum class Marker { kNone, kFile, kEmptyFile, kFolder };

struct StopCase {
  const char* name;
  uint32_t control;
  bool protection;
  Marker marker;
  // How many restarts the handler is expected to request for this case.
  int restarts;
};

// gtest prints a failing parameter through this overload, so each case shows only its name.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTable : public ServiceHandlerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTable, RestartsOnlyOnAStopUnderProtectionWithoutTheMarker) {
  const StopCase& c = GetParam();
  // A saved config lets the real loop start and check in with the double. The third field is left
  // empty.
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  // The portal serves this case's protection flag, and the loop picks it up at its first check-in.
  portal_.control("config", {{"uninstallProtection", c.protection}});
  const std::string marker = joinPath(dir_, "allow-uninstall");
  if (c.marker == Marker::kFile) {
    ASSERT_FALSE(writeFileAtomic(marker, "1", kModeShared));
  } else if (c.marker == Marker::kEmptyFile) {
    ASSERT_FALSE(writeFileAtomic(marker, "", kModeShared));
  } else if (c.marker == Marker::kFolder) {
    ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
  }
  // Any of the three marker kinds counts: the gate looks at presence, not at content or at whether
  // the marker is a file.
  EXPECT_EQ(uninstallAllowed(), c.marker != Marker::kNone);

  start();
  // Waiting for the check-in makes the handler know the protection state before the control
  // arrives.
  waitForCheckin(c.protection);
  send(c.control);
  finish();
  // Among the six cases only StopProtected expects a restart.
  EXPECT_EQ(restarts_.load(), c.restarts);
  // Whatever restarts are requested, the status sequence stays pending, running, stopped.
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

// A shutdown under protection, an unprotected stop and every marker variant all expect no restart.
// Case names become test names, so each must be unique and usable as an identifier.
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

// Expects five reports: pending and running from the start, one more running for each of the two
// interrogates, and stopped. Codes 2, 3 and 10 add nothing.
TEST_F(ServiceHandlerTest, InterrogateReportsAgainAndOtherCodesAreIgnored) {
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  start();
  waitForCheckin(false);
  send(kControlInterrogate);
  send(2);   // pause
  send(3);   // continue
  send(10);  // parameter change
  send(kControlInterrogate);
  // Still running: the loop keeps its task until the stop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Requests are handled on Execute's thread, so the test waits up to 10 s for the two interrogate
  // replies (4 reports in all) before checking.
  while (reports().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A zero wait only checks that Execute has not returned yet.
  EXPECT_EQ(done_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  send(kControlStop);
  finish();
  EXPECT_EQ(reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kRunning, kStopped}));
  EXPECT_EQ(restarts_.load(), 0);
}

// No config.json is saved in this test.
TEST_F(ServiceHandlerTest, LoopFailureIsLoggedAndNotRestarted) {
  // No config.json: the real loop cannot start.
  ::testing::internal::CaptureStderr();
  start();
  // A service-specific exit code, so the failure actions restart the service.
  finish({true, kExitLoopFailed});
  // The captured stderr must contain the loop's error, which starts with "open <config path>: ".
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" agent loop exited: open " + configPath(dir_) + ": "), std::string::npos)
      << log;
  // The failure is left to the service manager's recovery actions; the handler itself requests no
  // restart.
  EXPECT_EQ(restarts_.load(), 0);
  // The final report carries the same exit pair that Execute returns, as built by stoppedStatus.
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning,
                                                   stoppedStatus({true, kExitLoopFailed})}));
}

// A loop that returns errRestart at once makes the handler request one restart, log nothing, and
// stop with the plain {false, 0} exit.
TEST_F(ServiceHandlerTest, LoopEndingForAnUpdateRestartsWithoutALogLine) {
  ::testing::internal::CaptureStderr();
  start([](StopSignal*) { return errRestart; });
  finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

// Both tools are named under the given system directory. ping -n 5 to the loopback address serves
// only as a delay before sc.exe starts GuxAgent.
TEST(Service, RestarterCommandLineNamesItsToolsByFullPath) {
  EXPECT_EQ(restarterCommandLine("C:\\Windows\\system32"),
            "cmd /c \"C:\\Windows\\system32\\ping.exe -n 5 127.0.0.1 >nul & "
            "C:\\Windows\\system32\\sc.exe start GuxAgent\"");
}

// The image name is compared without case but must match whole: "" and "services.exe.x" fail.
// Session 0 is required unless the wine flag is set, which also admits session 1, but still only
// for services.exe.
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

// --- installation values ------------------------------------------------------

TEST(Service, RecoveryActionsFieldByField) {
  RecoveryActions ra = recoveryActions();
  // 86400 seconds is 24 × 3600, so the failure count resets daily.
  EXPECT_EQ(ra.ResetPeriodSec, 86400u);
  // Type 1 is a restart. Restarts come after 5 s, 5 s and 10 s, and the last action repeats for
  // later failures.
  EXPECT_EQ(ra.Actions, (std::vector<RecoveryAction>{{1, 5000}, {1, 5000}, {1, 10000}}));
}

// The service command line is quoted only when the path holds a space or a tab (the "\t" here is a
// real tab character). The tray's autostart value is quoted in every case.
TEST(Service, CommandLinesQuoteOnlyWhenNeeded) {
  struct Case {
    const char* path;
    const char* service;
    const char* autostart;
  } cases[] = {
      {"C:\\ProgramData\\GuxAgent\\gux-agent.exe", "C:\\ProgramData\\GuxAgent\\gux-agent.exe run",
       "\"C:\\ProgramData\\GuxAgent\\gux-agent.exe\" tray"},
      {"C:\\Program Data\\GuxAgent\\gux-agent.exe",
       "\"C:\\Program Data\\GuxAgent\\gux-agent.exe\" run",
       "\"C:\\Program Data\\GuxAgent\\gux-agent.exe\" tray"},
      {"C:\\tab\there\\gux-agent.exe", "\"C:\\tab\there\\gux-agent.exe\" run",
       "\"C:\\tab\there\\gux-agent.exe\" tray"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceCommandLine(c.path), c.service);
    EXPECT_EQ(trayAutostartValue(c.path), c.autostart);
  }
}

// Copies are made inside a private data directory.
class CopyFileTest : public DataDirTest {};

TEST_F(CopyFileTest, CopiesAndReplaces) {
  std::string src = joinPath(dir_, "a.bin"), dst = joinPath(dir_, "b.bin");
  std::string data(200000, '\0');
  // i × 7, truncated to a char, gives non-uniform bytes, so a shifted or partial copy would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(writeFileAtomic(src, data, kModePrivate));
  ASSERT_FALSE(writeFileAtomic(dst, std::string(500000, 'x'), kModePrivate));
  ASSERT_FALSE(copyFile(src, dst));
  EXPECT_EQ(readFile(dst).value, data);
  struct stat st {};
  // c.bin must not exist yet, so the next copy has to create it.
  ASSERT_EQ(stat(joinPath(dir_, "c.bin").c_str(), &st), -1);
  ASSERT_FALSE(copyFile(src, joinPath(dir_, "c.bin")));
  ASSERT_EQ(stat(joinPath(dir_, "c.bin").c_str(), &st), 0);
  // A newly created destination gets permission bits 0755, whatever mode the source has.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(CopyFileTest, OntoItselfFailsAndLeavesTheFileWhole) {
  std::string src = joinPath(dir_, "gux-agent.exe");
  ASSERT_FALSE(writeFileAtomic(src, "MZ the agent", kModeDirectory));
  ASSERT_EQ(link(src.c_str(), joinPath(dir_, "hard-link.exe").c_str()), 0);
  // The same file reached by its own path, by a path through "/./" and by a hard link. Each copy
  // must be refused with the same message and leave the content whole, so sameness is judged by
  // file identity, not by path text.
  for (const std::string& dst : {src, dir_ + "/./gux-agent.exe", joinPath(dir_, "hard-link.exe")}) {
    Error err = copyFile(src, dst);
    ASSERT_TRUE(err) << dst;
    EXPECT_EQ(err.message(),
              "copy " + src + " to " + dst + ": source and destination are the same file");
    EXPECT_EQ(readFile(src).value, "MZ the agent") << dst;
  }
}

TEST_F(CopyFileTest, MissingSourceOrUnwritableDestination) {
  // A missing source yields an "open <source>" error, and no destination file is created.
  std::string missing = joinPath(dir_, "missing.exe");
  Error err = copyFile(missing, joinPath(dir_, "out.exe"));
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(pathExists(joinPath(dir_, "out.exe")));

  std::string src = joinPath(dir_, "in.exe");
  ASSERT_FALSE(writeFileAtomic(src, "data", kModePrivate));
  // A destination inside a directory that does not exist yields an "open <destination>" error.
  std::string badDst = joinPath(joinPath(dir_, "no-such-dir"), "out.exe");
  err = copyFile(src, badDst);
  EXPECT_EQ(err.message(), "open " + badDst + ": No such file or directory");
}

// --- removal -------------------------------------------------------------------

TEST(Removal, KillTrayScriptAndItsEncoding) {
  std::string script = kKillTrayScript;
  // The script must match exactly: its length, its text, and the exact Base64 that follows.
  EXPECT_EQ(script.size(), 197u);
  EXPECT_EQ(script,
            "Get-CimInstance Win32_Process -Filter \"Name='gux-agent.exe'\" | Where-Object { "
            "$_.CommandLine -like '*tray*' } | ForEach-Object { Stop-Process -Id $_.ProcessId "
            "-Force -ErrorAction SilentlyContinue }");
  // As `[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($script))` gives it.
  EXPECT_EQ(psEncodeCommand(script),
            "RwBlAHQALQBDAGkAbQBJAG4AcwB0AGEAbgBjAGUAIABXAGkAbgAzADIAXwBQAHIAbwBjAGUAcwBz"
            "ACAALQBGAGkAbAB0AGUAcgAgACIATgBhAG0AZQA9ACcAZwB1AHgALQBhAGcAZQBuAHQALgBlAHgA"
            "ZQAnACIAIAB8ACAAVwBoAGUAcgBlAC0ATwBiAGoAZQBjAHQAIAB7ACAAJABfAC4AQwBvAG0AbQBh"
            "AG4AZABMAGkAbgBlACAALQBsAGkAawBlACAAJwAqAHQAcgBhAHkAKgAnACAAfQAgAHwAIABGAG8A"
            "cgBFAGEAYwBoAC0ATwBiAGoAZQBjAHQAIAB7ACAAUwB0AG8AcAAtAFAAcgBvAGMAZQBzAHMAIAAt"
            "AEkAZAAgACQAXwAuAFAAcgBvAGMAZQBzAHMASQBkACAALQBGAG8AcgBjAGUAIAAtAEUAcgByAG8A"
            "cgBBAGMAdABpAG8AbgAgAFMAaQBsAGUAbgB0AGwAeQBDAG8AbgB0AGkAbgB1AGUAIAB9AA==");
}

TEST(Removal, PsEncodeCommandTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "YQA="},                     // one unit: two bytes, "=" padding
      {"ab", "YQBiAA=="},                // four bytes
      {"abc", "YQBiAGMA"},               // six bytes, no padding
      {"\xc3\xa9", "6QA="},              // é, U+00E9
      {"\xe2\x86\x92", "kiE="},          // →, U+2192: low byte first
      {"\xf0\x9f\x98\x80", "PdgA3g=="},  // U+1F600 as the surrogate pair D83D DE00
      {"\xff", "/f8="},                  // invalid UTF-8 becomes U+FFFD
  };
  // The input is streamed on failure, so a failing row shows which string went wrong.
  for (const Case& c : cases) EXPECT_EQ(psEncodeCommand(c.in), c.want) << c.in;
}

// Protection off allows removal whatever the other flags say. With protection on, portal
// authorization allows it with or without products present. Without authorization, removal is
// refused only while a managed product is present; otherwise it is allowed with its own reason.
TEST(Removal, GateTable) {
  const std::string refusal =
      "This machine is managed by Gux and still has protected software installed. Removal must "
      "be authorized in the Gux portal (Wardline \xe2\x86\x92 Gux Agent \xe2\x86\x92 Authorize "
      "removal). It is allowed automatically once no Gux-managed protection remains.";
  struct Case {
    bool protection, authorized, present;
    RemovalDecision want;
  } cases[] = {
      {false, false, false, {true, "uninstall protection is off"}},
      {false, false, true, {true, "uninstall protection is off"}},
      {false, true, true, {true, "uninstall protection is off"}},
      {true, true, true, {true, "removal authorized in the portal"}},
      {true, true, false, {true, "removal authorized in the portal"}},
      {true, false, true, {false, refusal}},
      {true, false, false, {true, "no Gux-managed protection remains on this machine"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removalAllowed(RemovalPolicy{c.protection, c.authorized}, c.present), c.want)
        << c.protection << c.authorized << c.present;
  }
}

// A product counts when its own key says exactly "installed", or when its _service key says
// exactly "running" or "stopped". Case and trailing spaces matter, and other states, other
// suffixes and unknown products never count.
TEST(Removal, ManagedProductPresence) {
  struct Case {
    StatesMap states;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"limacharlie", "installed"}}, true},
      {{{"threatlocker", "installed"}}, true},
      {{{"magicsword", "installed"}}, true},
      {{{"limacharlie_service", "running"}}, true},
      {{{"limacharlie_service", "stopped"}}, true},
      {{{"threatlocker_service", "running"}}, true},
      {{{"threatlocker_service", "stopped"}}, true},
      {{{"magicsword_service", "running"}}, true},
      {{{"limacharlie_service", "present"}}, false},  // paused or pending alone does not count
      {{{"limacharlie_service", "absent"}, {"threatlocker_service", "absent"}}, false},
      {{{"limacharlie", "Installed"}}, false},
      {{{"limacharlie", "installed "}}, false},
      {{{"limacharlie_service", "RUNNING"}}, false},
      {{{"limacharlie_files", "C:\\x"}, {"limacharlie_exe", "C:\\y"}}, false},
      {{{"other", "installed"}, {"other_service", "running"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anyManagedProductPresent(c.states), c.want) << ::testing::PrintToString(c.states);
  }
}

// With no policy written yet, the gate reports protection as off.
TEST_F(DataDirTest, GateReadsThePolicyAndTakesAnInventory) {
  // Nothing managed on this machine: the inventory finds no product here.
  EXPECT_EQ(checkRemovalGate(), (RemovalDecision{true, "uninstall protection is off"}));
  writeRemovalPolicy(dir_, RemovalPolicy{true, false});
  // The inventory finds nothing here, so protection without authorization still allows removal.
  EXPECT_EQ(checkRemovalGate(),
            (RemovalDecision{true, "no Gux-managed protection remains on this machine"}));
  writeRemovalPolicy(dir_, RemovalPolicy{true, true});
  // Authorization takes precedence over the inventory's result, as in the table above.
  EXPECT_EQ(checkRemovalGate(), (RemovalDecision{true, "removal authorized in the portal"}));
}

TEST(Removal, RefusalGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // The reason's bytes, including the UTF-8 arrow, pass through unchanged, after a fixed prefix
  // and before a newline.
  printRemovalRefusal("why \xe2\x86\x92 not");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Refusing to uninstall: why \xe2\x86\x92 not\n");
}

// --- upgrades, leftovers and the Add/Remove Programs entry ----------------------

TEST_F(ServiceHandlerTest, StopDuringAnUpgradeDoesNotRestartAProtectedAgent) {
  ASSERT_FALSE(saveConfig(dir_, Config{portal_.url(), "gux_enr_tok", ""}));
  portal_.control("config", {{"uninstallProtection", true}});
  // The upgrade marker is not the allow-uninstall marker, as the next two lines check, yet a stop
  // under protection during an upgrade must not restart the agent.
  ASSERT_FALSE(writeFileAtomic(joinPath(dir_, kUpgradeMarkerFile), "1", kModeShared));
  EXPECT_TRUE(upgradeUnderWay());
  EXPECT_FALSE(uninstallAllowed());
  start();
  waitForCheckin(true);
  send(kControlStop);
  finish();
  EXPECT_EQ(restarts_.load(), 0);
}

TEST(Upgrade, GivenValuesReplaceAndEmptyOnesKeep) {
  const Config installed{"https://old.example", "gux_enr_old", "old-bypass"};
  struct Case {
    Config given;
    Config want;
  };
  const Case cases[] = {
      {{"", "", ""}, installed},
      {{"https://new.example", "", ""}, {"https://new.example", "gux_enr_old", "old-bypass"}},
      {{"", "gux_enr_new", ""}, {"https://old.example", "gux_enr_new", "old-bypass"}},
      {{"", "", "new-bypass"}, {"https://old.example", "gux_enr_old", "new-bypass"}},
      {{"https://new.example", "gux_enr_new", "new-bypass"},
       {"https://new.example", "gux_enr_new", "new-bypass"}},
  };
  for (const Case& c : cases) {
    // Each non-empty field of given replaces the installed one, and each empty field keeps it.
    Config got = mergeConfig(installed, c.given);
    EXPECT_EQ(std::tie(got.Portal, got.Token, got.Bypass),
              std::tie(c.want.Portal, c.want.Token, c.want.Bypass))
        << c.given.Portal << "|" << c.given.Token << "|" << c.given.Bypass;
  }
  // Nothing installed to keep: only what is given.
  Config fresh = mergeConfig(Config{}, Config{"https://new.example", "", ""});
  EXPECT_EQ(std::tie(fresh.Portal, fresh.Token, fresh.Bypass),
            std::make_tuple(std::string("https://new.example"), std::string(), std::string()));
}

TEST(UninstallEntry, ValuesNameTheInstalledExecutableAndTheGatedRemoval) {
  const std::string exe = "C:\\Program Data\\GuxAgent\\gux-agent.exe";
  // All nine values, in this order. InstallLocation is the executable's path with its last
  // component dropped, and UninstallString quotes the path before " uninstall".
  EXPECT_EQ(uninstallEntryValues(exe, "1.2.3"),
            (std::vector<UninstallValue>{
                {"DisplayName", std::string("Gux Agent")},
                {"DisplayVersion", std::string("1.2.3")},
                {"Publisher", std::string("Gux")},
                {"DisplayIcon", exe},
                {"InstallLocation", std::string("C:\\Program Data\\GuxAgent")},
                {"UninstallString",
                 std::string("\"C:\\Program Data\\GuxAgent\\gux-agent.exe\" uninstall")},
                {"NoModify", uint32_t{1}},
                {"NoRepair", uint32_t{1}},
            }));
  EXPECT_EQ(std::string(kUninstallKey),
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GuxAgent");
}

TEST_F(DataDirTest, LeftoversGoAndTheLogAndTheHiddenTrayStay) {
  const std::vector<std::string> kept = {kLogFile, kTrayFile, "other.txt"};
  // Every leftover is created together with the files that must stay: the log, the tray file and
  // an unrelated one.
  std::vector<std::string> all = leftoverFiles();
  all.insert(all.end(), kept.begin(), kept.end());
  for (const std::string& name : all) {
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, name), "x", kModePrivate)) << name;
  }
  removeLeftovers();
  // A second pass finds nothing to remove and must still run through.
  removeLeftovers();  // nothing left: no failure either
  for (const std::string& name : all) {
    bool stays = std::find(kept.begin(), kept.end(), name) != kept.end();
    EXPECT_EQ(pathExists(joinPath(dir_, name)), stays) << name;
  }
  // The list must name the installed executable, the config, the state file and the removal file.
  for (const char* name : {kInstalledExe, kConfigFile, kStateFile, kRemovalFile}) {
    const auto files = leftoverFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
}

// What the service manager's default security grants, as the access masks an
// open is checked against: every interactive user may connect to the manager
// and query a service's status and configuration; administrators may do all.
constexpr uint32_t kStandardUserManager = 0x20015;  // connect, enumerate, lock status, read
constexpr uint32_t kStandardUserService = 0x2018D;  // query config/status, dependents,
                                                    // interrogate, user controls, read
constexpr uint32_t kAdminManager = 0xF003F;
// Administrators' masks, which every use's request must fit within.
constexpr uint32_t kAdminService = 0xF01FF;

// True when every requested bit is among the granted bits. For example, granted 0x5 and requested
// 0x4 leaves 0, so true; requested 0x6 leaves 0x2, so false.
bool grants(uint32_t granted, uint32_t requested) {
  return (requested & ~granted) == 0;
}

struct AccessCase {
  ServiceUse use;
  // Whether both the manager open and the service open would succeed with the standard-user masks
  // above.
  bool standardUserOpens;  // without elevating
};

class ServiceAccessFor : public ::testing::TestWithParam<AccessCase> {};

// Opening as a standard user needs both masks to fit. Every use must also fit an administrator's
// masks.
TEST_P(ServiceAccessFor, AsksForWhatAStandardUserHasOnlyWhenItCan) {
  const ServiceAccess access = serviceAccess(GetParam().use);
  const bool opens =
      grants(kStandardUserManager, access.Manager) && grants(kStandardUserService, access.Service);
  EXPECT_EQ(opens, GetParam().standardUserOpens);
  EXPECT_TRUE(grants(kAdminManager, access.Manager) && grants(kAdminService, access.Service));
}

// Indexes the array by the enum's numeric value, so the array's order must follow ServiceUse's
// order.
std::string useName(const ::testing::TestParamInfo<AccessCase>& info) {
  const char* names[] = {"Presence", "Status", "Install", "Remove"};
  return names[static_cast<int>(info.param.use)];
}

// Presence and status checks must work without elevation; install and remove are expected to need
// it.
INSTANTIATE_TEST_SUITE_P(Uses, ServiceAccessFor,
                         ::testing::Values(AccessCase{ServiceUse::kPresence, true},
                                           AccessCase{ServiceUse::kStatus, true},
                                           AccessCase{ServiceUse::kInstall, false},
                                           AccessCase{ServiceUse::kRemove, false}),
                         useName);

TEST(ServiceAccessTable, PresenceAsksForConnectAndQueryStatusOnlyInstallKeepsFullAccess) {
  // Presence asks only for connect and query-status, so a standard user can run the check.
  EXPECT_EQ(serviceAccess(ServiceUse::kPresence),
            (ServiceAccess{kScManagerConnect, kServiceQueryStatus}));
  EXPECT_EQ(serviceAccess(ServiceUse::kInstall),
            (ServiceAccess{kScManagerAllAccess, kServiceAllAccess}));
}

TEST(ServiceAccessTable, OnlyDoesNotExistMeansNotInstalled) {
  struct {
    uint32_t connectError, openError;
    bool installed;
  } cases[] = {
      {0, 0, true},                           // opened
      {0, kErrorServiceDoesNotExist, false},  // no such service
      {0, kErrorAccessDenied, true},          // there, but not ours to open
      {kErrorAccessDenied, 0, false},         // the manager cannot say; the elevated run asks again
  };
  // Only a successful connect followed by "service does not exist" means not installed. A denied
  // open still shows that the service is there.
  for (const auto& c : cases) {
    EXPECT_EQ(presenceFromErrors(c.connectError, c.openError), c.installed)
        << c.connectError << " " << c.openError;
  }
}

}  // namespace
}  // namespace gux
