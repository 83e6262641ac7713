// The doctor's checks as functions of their facts, its report, and the
// records it reads from a real data directory.
#include "diagnose/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/fileio.h"
#include "jobs/install.h"
#include "service/registration.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

constexpr char kExe[] = "C:\\ProgramData\\GuxAgent\\gux-agent.exe";
constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdmins[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
// The full-control and read-and-execute masks of the installed grants; the table cases add entries
// with single rights to see which ones count as writing.
constexpr uint32_t kFullControl = 0x1F01FF;
constexpr uint32_t kReadExecute = 0x1200A9;

// The data directory as the installation leaves it.
FileSecurity installedDataDir() {
  // Owner Administrators, the list protected from inheritance, grants to SYSTEM and
  // Administrators, and read-and-execute only for Users; each table case changes one thing from
  // here.
  FileSecurity s;
  s.ownerSid = kAdmins;
  s.listProtected = true;
  s.entries = {{kSystem, true, false, kFullControl},
               {kAdmins, true, false, kFullControl},
               {kUsers, true, false, kReadExecute}};
  return s;
}

// Each case is checked twice: against accessProblem's exact text, and against dataDirCheck, where
// an empty problem must give PASS and any text FAIL. Well-known principals are named (Users,
// Everyone, Authenticated Users) while an unknown SID is shown as it is, and every right treated
// as writing gets the same "may write to it" wording.
TEST(DoctorDataDir, AccessListTable) {
  struct Case {
    const char* name;
    std::function<void(FileSecurity&)> change;
    std::string problem;  // "" when safe
  } cases[] = {
      {"as installed", [](FileSecurity&) {}, ""},
      {"owned by SYSTEM", [](FileSecurity& s) { s.ownerSid = kSystem; }, ""},
      {"owned by a user", [](FileSecurity& s) { s.ownerSid = "S-1-5-21-1-2-3-1001"; },
       "owned by S-1-5-21-1-2-3-1001"},
      {"a link", [](FileSecurity& s) { s.isLink = true; }, "is a link"},
      {"null list", [](FileSecurity& s) { s.hasList = false; },
       "has no access list: everyone may change it"},
      {"inherits", [](FileSecurity& s) { s.listProtected = false; },
       "inherits its access list from its parent"},
      {"users may write",
       [](FileSecurity& s) {
         s.entries.push_back({kUsers, true, false, 0x2});
       },
       "Users may write to it"},
      {"everyone full control",
       [](FileSecurity& s) {
         s.entries.push_back({"S-1-1-0", true, false, kFullControl});
       },
       "Everyone may write to it"},
      {"authenticated users may delete",
       [](FileSecurity& s) {
         s.entries.push_back({"S-1-5-11", true, false, 0x10000});
       },
       "Authenticated Users may write to it"},
      {"a user may change the list",
       [](FileSecurity& s) {
         s.entries.push_back({"S-1-5-21-9-9-9-500", true, false, 0x40000});
       },
       "S-1-5-21-9-9-9-500 may write to it"},
      {"generic write for new files",
       [](FileSecurity& s) {
         s.entries.push_back({kUsers, true, true, 0x40000000});
       },
       "Users may write to it"},
      {"a denial is no grant",
       [](FileSecurity& s) {
         // The second field false makes this a denial, and a denied full control is no finding.
         s.entries.push_back({kUsers, false, false, kFullControl});
       },
       ""},
      {"creator owner",
       [](FileSecurity& s) {
         // Creator-owner and TrustedInstaller grants are not findings even with full control.
         s.entries.push_back({"S-1-3-0", true, true, kFullControl});
       },
       ""},
      {"TrustedInstaller",
       [](FileSecurity& s) {
         s.entries.push_back({"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                              true, false, kFullControl});
       },
       ""},
  };
  for (const Case& c : cases) {
    FileSecurity s = installedDataDir();
    c.change(s);
    EXPECT_EQ(accessProblem(s), c.problem) << c.name;
    // Run elevated, so any problem is a FAIL and not a warning.
    Check check = dataDirCheck(s, true);
    EXPECT_EQ(check.verdict, c.problem.empty() ? Verdict::kPass : Verdict::kFail) << c.name;
  }
}

// A standard user cannot read some facts: that is a warning naming the
// rights needed, where an administrator who cannot read them has a fault.
TEST(DoctorRights, WhatCannotBeReadIsAWarningOnlyWithoutAdministratorRights) {
  const Error denied = Error::make("read the access list: access denied");
  // Every check that failed to read its facts is FAIL when elevated and WARN otherwise; only the
  // non-elevated reason asks for administrator rights.
  for (bool elevated : {false, true}) {
    const Verdict expected = elevated ? Verdict::kFail : Verdict::kWarn;
    Check dir = dataDirCheck(denied, elevated);
    EXPECT_EQ(dir.verdict, expected);
    EXPECT_EQ(dir.reason.find("administrator rights are needed") != std::string::npos, !elevated);
    // Each record entry is name, presence and read error; here the record is present but
    // unreadable.
    EXPECT_EQ(recordsCheck({{"config.json", true, Error::make("config.json unreadable")}}, elevated)
                  .verdict,
              expected);
    EXPECT_EQ(removalCheck(Error::make("removal.json unreadable"), elevated).verdict, expected);
    EXPECT_EQ(
        portalChecks(Error::make("config.json unreadable"), std::nullopt, elevated)[0].verdict,
        expected);
  }
  // A record that is not there is a finding whoever looks.
  Check missing = recordsCheck(
      {{"config.json", true, {}}, {"state.json", false, Error::make("state.json missing")}}, false);
  // An absent record is FAIL even without elevation, and its error message becomes the reason word
  // for word.
  EXPECT_EQ(missing.verdict, Verdict::kFail);
  EXPECT_EQ(missing.reason, "state.json missing");
}

ServiceConfig installedService() {
  ServiceConfig c;
  c.StartType = kServiceAutoStart;
  c.Account = "LocalSystem";
  // Built with the same functions registration uses, so the expected command line and recovery
  // actions match what an installation writes.
  c.CommandLine = serviceCommandLine(kExe);
  c.Recovery = recoveryActions();
  c.RecoveryOnExitCode = true;
  return c;
}

// Configuration and recovery are judged apart: start type, account or command line fail only
// serviceConfigCheck, and recovery changes fail only recoveryCheck. The executable path is
// compared without regard to case, and the command line must carry an argument after it.
TEST(DoctorService, ConfigurationTable) {
  const Result<ServiceState> running = ServiceState{true, kServiceRunning};
  struct Case {
    const char* name;
    std::function<void(ServiceConfig&)> change;
    Verdict config;
    Verdict recovery;
  } cases[] = {
      {"as installed", [](ServiceConfig&) {}, Verdict::kPass, Verdict::kPass},
      {"path in another case",
       [](ServiceConfig& c) { c.CommandLine = "c:\\programdata\\guxagent\\GUX-AGENT.EXE run"; },
       Verdict::kPass, Verdict::kPass},
      {"manual start", [](ServiceConfig& c) { c.StartType = 3; }, Verdict::kFail, Verdict::kPass},
      {"disabled", [](ServiceConfig& c) { c.StartType = 4; }, Verdict::kFail, Verdict::kPass},
      {"another account", [](ServiceConfig& c) { c.Account = ".\\admin"; }, Verdict::kFail,
       Verdict::kPass},
      {"another executable",
       [](ServiceConfig& c) { c.CommandLine = "C:\\Users\\Public\\gux-agent.exe run"; },
       Verdict::kFail, Verdict::kPass},
      {"no argument", [](ServiceConfig& c) { c.CommandLine = kExe; }, Verdict::kFail,
       Verdict::kPass},
      {"no recovery", [](ServiceConfig& c) { c.Recovery = RecoveryActions{}; }, Verdict::kPass,
       Verdict::kFail},
      {"recovery that does nothing", [](ServiceConfig& c) { c.Recovery.value.Actions[2].Type = 0; },
       Verdict::kPass, Verdict::kFail},
      {"flag off", [](ServiceConfig& c) { c.RecoveryOnExitCode = false; }, Verdict::kPass,
       Verdict::kFail},
      // What Wine answers: the actions were set, but cannot be read back.
      {"recovery unreadable",
       [](ServiceConfig& c) { c.Recovery = Error::make("query recovery actions: error 124"); },
       Verdict::kPass, Verdict::kWarn},
  };
  for (const Case& c : cases) {
    ServiceConfig cfg = installedService();
    c.change(cfg);
    EXPECT_EQ(serviceConfigCheck(cfg, running, kExe, true).verdict, c.config) << c.name;
    EXPECT_EQ(recoveryCheck(cfg, running, true).verdict, c.recovery) << c.name;
  }
  // No service: its configuration is not failed a second time.
  const Result<ServiceState> none = ServiceState{};
  const Result<ServiceConfig> unopened = Error::make("open service: does not exist");
  // A service that does not exist fails serviceCheck once; its configuration and recovery, which
  // could not be opened, then only warn.
  EXPECT_EQ(serviceCheck(none).verdict, Verdict::kFail);
  EXPECT_EQ(serviceConfigCheck(unopened, none, kExe, true).verdict, Verdict::kWarn);
  EXPECT_EQ(recoveryCheck(unopened, none, true).verdict, Verdict::kWarn);
  EXPECT_EQ(serviceCheck(ServiceState{true, kServiceStopped}).reason, "GuxAgent is stopped");
}

TEST(DoctorChecks, SignatureDiskAndEventSourceTable) {
  const std::string pin = "ab12";
  SignatureCheck good{true, "ab12", ""};
  SignatureCheck other{true, "cd34", ""};
  SignatureCheck unsigned_{false, "", "not signed"};
  // An empty pin means no expected fingerprint: any signature passes and an unsigned file only
  // warns; with a pin the fingerprint must match and an unsigned file fails. A signature that was
  // not read (nullopt) warns.
  EXPECT_EQ(signatureCheck(good, "").verdict, Verdict::kPass);
  EXPECT_EQ(signatureCheck(good, pin).verdict, Verdict::kPass);
  EXPECT_EQ(signatureCheck(other, pin).verdict, Verdict::kFail);
  EXPECT_EQ(signatureCheck(unsigned_, pin).verdict, Verdict::kFail);
  EXPECT_EQ(signatureCheck(unsigned_, "").verdict, Verdict::kWarn);
  EXPECT_EQ(signatureCheck(std::nullopt, "").verdict, Verdict::kWarn);

  // The reserve is inclusive: exactly kInstallerDiskReserve passes, one byte less warns. The
  // reason at 0 shows both sizes in GiB with one decimal, the reserve as 1.0 GiB.
  EXPECT_EQ(diskCheck(kInstallerDiskReserve).verdict, Verdict::kPass);
  EXPECT_EQ(diskCheck(kInstallerDiskReserve - 1).verdict, Verdict::kWarn);
  EXPECT_EQ(diskCheck(uint64_t(0)).reason, "0.0 GiB free: installer jobs keep 1.0 GiB free");
  EXPECT_EQ(diskCheck(Error::make("no volume")).verdict, Verdict::kWarn);

  // The registered event source must point at this executable; another path, or no registration,
  // fails.
  EXPECT_EQ(eventSourceCheck(std::string(kExe), kExe, true).verdict, Verdict::kPass);
  EXPECT_EQ(eventSourceCheck(std::string("C:\\old\\gux-agent.exe"), kExe, true).verdict,
            Verdict::kFail);
  EXPECT_EQ(eventSourceCheck(Error::make("event source not registered"), kExe, true).verdict,
            Verdict::kFail);

  EXPECT_EQ(webRuntimeCheck(Error::make("the WebView2 runtime is not installed")).verdict,
            Verdict::kWarn);
  EXPECT_EQ(sessionCheck(false).verdict, Verdict::kWarn);
  EXPECT_EQ(sessionCheck(true).verdict, Verdict::kPass);
}

TEST(DoctorReport, TextJsonAndExitStatus) {
  std::vector<Check> checks = {{"service", Verdict::kPass, "GuxAgent is running"},
                               {"disk", Verdict::kWarn, "0.5 GiB free"},
                               {"connection", Verdict::kFail, "refused\nPASS  forged"}};
  // Each row is verdict, name and reason in fixed-width columns, ended by a newline.
  std::string text = doctorText(checks);
  EXPECT_NE(text.find("PASS  service           GuxAgent is running\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN  disk              0.5 GiB free\n"), std::string::npos) << text;
  // A reason cannot start a line of its own.
  EXPECT_EQ(text.find("\nPASS  forged"), std::string::npos) << text;
  // The summary counts FAIL and WARN apart; "warnings" stays plural even for one.
  EXPECT_NE(text.find("1 failed, 1 warnings\n"), std::string::npos) << text;
  // Exit status is 1 while any check failed; once the failing check is removed, the remaining WARN
  // still gives 0.
  EXPECT_EQ(doctorExitCode(checks), 1);
  checks.pop_back();
  EXPECT_EQ(doctorExitCode(checks), 0);

  // The JSON keeps the checks' order, counts failures and warnings, and records whether the run
  // was elevated.
  auto doc = nlohmann::json::parse(doctorJson(checks, false));
  EXPECT_EQ(doc["checks"][1]["name"], "disk");
  EXPECT_EQ(doc["checks"][1]["result"], "WARN");
  EXPECT_EQ(doc["failed"], 0);
  EXPECT_EQ(doc["warnings"], 1);
  EXPECT_EQ(doc["elevated"], false);
  // Text that is not UTF-8 does not stop the report.
  EXPECT_NO_FATAL_FAILURE(nlohmann::json::parse(
      doctorJson({{"windows", Verdict::kPass, std::string("caf\xe9")}}, true)));
}

// The records as read from a real data directory: present, missing, or not a record.
TEST(DoctorFacts, RecordsFromADataDirectory) {
  testing::TempDir dir("gux-doctor");
  // writeFileAtomic returns a falsy value on success, hence ASSERT_FALSE; both files are written
  // with mode 0600.
  ASSERT_FALSE(writeFileAtomic(dir / "config.json",
                               R"({"portal":"https://portal.example.com","token":"t"})", 0600));
  ASSERT_FALSE(writeFileAtomic(dir / "state.json", "not json", 0600));
  // Records come back in a fixed order: config.json, state.json, and a third one not written here,
  // which is therefore reported absent.
  MachineFacts m = gatherMachineFacts(dir.path);
  ASSERT_EQ(m.records.size(), 3u);
  EXPECT_TRUE(m.records[0].present && !m.records[0].err);
  // Present but not JSON is read as present with an error, not as absent.
  EXPECT_TRUE(m.records[1].present);
  EXPECT_EQ(m.records[1].err.message(), "state.json is not a valid record");
  EXPECT_FALSE(m.records[2].present);
  // The bad state record and the absent third record make the records check FAIL.
  EXPECT_EQ(recordsCheck(m.records, true).verdict, Verdict::kFail);
  EXPECT_FALSE(m.signature.has_value());  // no installed executable
}

}  // namespace
}  // namespace gux
