// The `status` report from its facts, the facts read from a real data
// directory, and what `install` refuses before it touches anything.
#include "diagnose/status.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fileio.h"
#include "service/install_check.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A machine with the service running, enrolled, protected and with a log.
AgentFacts runningFacts() {
  AgentFacts f;
  f.service = ServiceState{true, kServiceRunning};
  f.dataDir = "C:\\ProgramData\\GuxAgent";
  f.installedExe = "C:\\ProgramData\\GuxAgent\\gux-agent.exe";
  f.installedVersion = std::string("0.1.11");
  f.portal = std::string("https://user:pw@portal.example.com:443/base/?k=v");
  f.deviceId = std::string("dev-1");
  f.removal = RemovalPolicy{true, false};
  f.tray = TrayState{true, "0.1.11"};
  f.logPath = "C:\\ProgramData\\GuxAgent\\agent.log";
  f.logTail = std::vector<std::string>{"2026/01/02 03:04:05 enrolled as device dev-1"};
  return f;
}

TEST(StatusReport, ShowsEachFactAndNothingElseOfTheRecords) {
  std::string report = statusReport(runningFacts());
  for (const char* want : {
           "service:        running (GuxAgent)\n",
           "installed build: 0.1.11 (C:\\ProgramData\\GuxAgent\\gux-agent.exe)\n",
           "portal:         https://portal.example.com\n",
           "device id:      dev-1\n",
           "protection:     on, removal not authorized in the portal\n",
           "uninstall:      refused while Gux-managed protection remains\n",
           "tray:           shown (written by 0.1.11)\n",
           "data directory: C:\\ProgramData\\GuxAgent\n",
           "log:            C:\\ProgramData\\GuxAgent\\agent.log\n",
           "last log lines:\n  2026/01/02 03:04:05 enrolled as device dev-1\n",
       }) {
    EXPECT_TRUE(has(report, want)) << want << "\n" << report;
  }
  // The portal's user information, path and query are not the origin.
  for (const char* never : {"user", "pw", "/base", "k=v"}) {
    EXPECT_FALSE(has(report, never)) << never << "\n" << report;
  }
}

TEST(StatusReport, AValueFromThePortalCannotForgeALine) {
  // The device id is the portal's; a hostile one must not add a line of its
  // own to what an administrator reads.
  AgentFacts f = runningFacts();
  f.deviceId = std::string("dev-1\nprotection:     off\r\x1b[2K");
  f.tray = TrayState{true, "0.1.11\nuninstall:      allowed"};
  f.logTail = std::vector<std::string>{"a line\nuninstall:      allowed"};
  std::string report = statusReport(f);
  EXPECT_TRUE(has(report, "device id:      dev-1\\nprotection:     off\\r\\x1b[2K\n")) << report;
  for (const char* forged : {"\nprotection:     off", "\nuninstall:      allowed", "\x1b"}) {
    EXPECT_FALSE(has(report, forged)) << report;
  }
}

TEST(StatusReport, EachStateAndMissingPieceTable) {
  struct Case {
    const char* what;
    std::function<void(AgentFacts&)> change;
    const char* line;
    int exit;
  } cases[] = {
      {"running", [](AgentFacts&) {}, "service:        running (GuxAgent)\n", 0},
      {"stopped", [](AgentFacts& f) { f.service.value.State = kServiceStopped; },
       "service:        stopped (GuxAgent)\n", 3},
      {"start pending", [](AgentFacts& f) { f.service.value.State = kServiceStartPending; },
       "service:        start pending (GuxAgent)\n", 3},
      {"odd state", [](AgentFacts& f) { f.service.value.State = 42; },
       "service:        in state 42 (GuxAgent)\n", 3},
      {"not installed", [](AgentFacts& f) { f.service = ServiceState{}; },
       "service:        not installed (GuxAgent)\n", 3},
      {"manager refused",
       [](AgentFacts& f) { f.service = Error::make("connect to service manager: denied"); },
       "service:        unknown (connect to service manager: denied)\n", 3},
      {"no exe", [](AgentFacts& f) { f.installedVersion = Error::make("gux-agent.exe missing"); },
       "installed build: unknown (gux-agent.exe missing)\n", 0},
      {"no config", [](AgentFacts& f) { f.portal = Error::make("config.json missing"); },
       "portal:         unknown (config.json missing)\n", 0},
      {"portal not a URL", [](AgentFacts& f) { f.portal = std::string("secret@host"); },
       "portal:         not an http(s) URL\n", 0},
      {"not enrolled", [](AgentFacts& f) { f.deviceId = std::string(); },
       "device id:      not enrolled yet\n", 0},
      {"no removal.json", [](AgentFacts& f) { f.removal = Error::make("removal.json missing"); },
       "protection:     unknown (removal.json missing), read as off\n", 0},
      {"protection off",
       [](AgentFacts& f) {
         f.removal = RemovalPolicy{false, false};
       },
       "uninstall:      allowed (uninstall protection is off)\n", 0},
      {"authorized",
       [](AgentFacts& f) {
         f.removal = RemovalPolicy{true, true};
       },
       "uninstall:      allowed (removal authorized in the portal)\n", 0},
      {"tray hidden",
       [](AgentFacts& f) {
         f.tray = TrayState{false, ""};
       },
       "tray:           hidden\n", 0},
      {"no log", [](AgentFacts& f) { f.logTail = Error::make("agent.log missing"); },
       "last log lines: unknown (agent.log missing)\n", 0},
      {"empty log", [](AgentFacts& f) { f.logTail = std::vector<std::string>{}; },
       "last log lines: none\n", 0},
  };
  for (const auto& c : cases) {
    AgentFacts f = runningFacts();
    c.change(f);
    std::string report = statusReport(f);
    EXPECT_TRUE(has(report, c.line)) << c.what << "\n" << report;
    EXPECT_EQ(statusExitCode(f), c.exit) << c.what;
  }
}

TEST(StatusReport, PortalOriginTable) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"HTTPS://Portal.Example.com:443/", "https://portal.example.com"},
      {"https://portal.example.com:8443/x?token=t", "https://portal.example.com:8443"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://a:b@[::1]:443", "https://[::1]"},
      {"ftp://host", ""},
      {"portal.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(portalOrigin(c.url), c.origin) << c.url;
}

TEST(StatusReport, LastLinesAndVersionOutput) {
  EXPECT_EQ(lastLines("a\r\nb\nc\n", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(lastLines("a\nb", 5), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lastLines("", 5), std::vector<std::string>{});
  EXPECT_EQ(versionFromOutput("0.1.11\r\n").value, "0.1.11");
  for (const char* junk : {"", "Usage of gux-agent:\n  -portal string", "0.1.11 \xe2\x80\x94 x"}) {
    EXPECT_FALSE(versionFromOutput(junk).ok()) << junk;
  }
}

// The facts read from a real data directory, with the native build standing
// in for the installed executable.
TEST(GatherAgentFacts, ReadsTheRecordsAndLeavesTheSecretsOut) {
  testing::TempDir dir("gux-status");
  ASSERT_FALSE(writeFileAtomic(dir / "gux-agent.exe", readFile(GUX_AGENT_BIN).value, 0755));
  ASSERT_FALSE(writeFileAtomic(
      dir / "config.json",
      R"({"portal": "https://portal.example.com/", "token": "gux_enr_Secret1", "bypass": "Secret2"})",
      0600));
  ASSERT_FALSE(
      writeFileAtomic(dir / "state.json",
                      R"({"deviceId": "dev-7", "credential": "Secret3", "intervalSec": 5})", 0600));
  ASSERT_FALSE(
      writeFileAtomic(dir / "removal.json", R"({"protection":true,"authorized":true})", 0644));
  // A tray.json that is not JSON, and a log longer than what is read of it.
  ASSERT_FALSE(writeFileAtomic(dir / "tray.json", "{\"trayVisible\": Secret4", 0644));
  std::string log;
  for (int i = 0; i < 5000; ++i) log += "2026/01/02 03:04:05 line " + std::to_string(i) + "\n";
  ASSERT_FALSE(writeFileAtomic(dir / "agent.log", log, 0644));

  AgentFacts f = gatherAgentFacts(dir.path);
  EXPECT_EQ(f.installedVersion.value, "0.1.11") << f.installedVersion.err.message();
  EXPECT_EQ(f.portal.value, "https://portal.example.com/");
  EXPECT_EQ(f.deviceId.value, "dev-7");
  EXPECT_TRUE(f.hasCredential.value);
  EXPECT_TRUE(f.removal.value.Protection && f.removal.value.Authorized);
  EXPECT_EQ(f.tray.err.message(), "tray.json is not a valid record");
  ASSERT_EQ(f.logTail.value.size(), kLogTailLines);
  EXPECT_EQ(f.logTail.value.back(), "2026/01/02 03:04:05 line 4999");
  EXPECT_EQ(f.logTail.value.front(), "2026/01/02 03:04:05 line 4990");
  EXPECT_FALSE(f.service.value.Installed);
  std::string report = statusReport(f);
  EXPECT_FALSE(has(report, "Secret")) << report;

  // Nothing there: each piece says so, nothing fails.
  testing::TempDir empty("gux-status-empty");
  AgentFacts none = gatherAgentFacts(empty.path);
  EXPECT_EQ(none.installedVersion.err.message(), "gux-agent.exe missing");
  EXPECT_EQ(none.portal.err.message(), "config.json missing");
  EXPECT_EQ(none.deviceId.err.message(), "state.json missing");
  EXPECT_EQ(none.hasCredential.err.message(), "state.json missing");
  EXPECT_EQ(none.removal.err.message(), "removal.json missing");
  EXPECT_EQ(none.tray.err.message(), "tray.json missing");
  EXPECT_EQ(none.logTail.err.message(), "agent.log missing");
  EXPECT_EQ(statusExitCode(none), kStatusNotRunning);
}

TEST(InstallCheck, RefusalsTable) {
  struct Case {
    const char* portal;
    const char* token;
    bool first;
    const char* fallback;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://portal.example.com", "gux_enr_x", true, "", ""},
      {"http://127.0.0.1:8080", "gux_enr_x", true, "", ""},
      {"http://localhost", "gux_enr_x", true, "", ""},
      {"", "gux_enr_x", true, "", "install: --portal is required"},
      {"http://portal.example.com", "gux_enr_x", true, "",
       "install: portal \"http://portal.example.com\": not an https:// URL (plain http:// only to "
       "a loopback host)"},
      {"portal.example.com", "gux_enr_x", true, "",
       "install: portal \"portal.example.com\": not an https:// URL (plain http:// only to a "
       "loopback host)"},
      {"https://portal.example.com", "", true, "",
       "install: --token is required for a first installation (this build has no fallback "
       "enrollment token)"},
      {"https://portal.example.com", "", true, "gux_enr_built_in", ""},
      // An upgrade keeps the installed configuration; a portal given must still be usable.
      {"", "", false, "", "install: --portal is required"},
      {"https://portal.example.com", "", false, "", ""},
      {"http://portal.example.com", "", false, "",
       "install: portal \"http://portal.example.com\": not an https:// URL (plain http:// only to "
       "a loopback host)"},
  };
  for (const auto& c : cases) {
    Error err = checkInstallOptions(c.portal, c.token, c.first, c.fallback);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.portal << " / " << c.token;
  }
}

}  // namespace
}  // namespace gux
