// How the service is registered: its command lines, its recovery actions, the
// Add/Remove Programs entry, and the tray's start and stop.
#include "service/registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "service/tray_control.h"

namespace gux {
namespace {

TEST(Service, EveryFailureRestartsTheServiceAfterSecondsAndTheCountResetsDaily) {
  RecoveryActions ra = recoveryActions();
  EXPECT_EQ(ra.ResetPeriodSec, 24u * 3600);
  // The manager repeats the last action for every later failure.
  ASSERT_GE(ra.Actions.size(), 3u);
  for (const RecoveryAction& a : ra.Actions) {
    EXPECT_EQ(a.Type, 1u) << "SC_ACTION_RESTART";
    EXPECT_GE(a.DelayMs, 1000u);
    EXPECT_LE(a.DelayMs, 60000u);
  }
  EXPECT_TRUE(std::is_sorted(ra.Actions.begin(), ra.Actions.end(),
                             [](const auto& a, const auto& b) { return a.DelayMs < b.DelayMs; }));
}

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

TEST(UninstallEntry, NamesTheInstalledExecutableAndRunsTheGatedRemoval) {
  const std::string exe = "C:\\Program Data\\GuxAgent\\gux-agent.exe";
  std::map<std::string, std::variant<std::string, uint32_t>> entry;
  for (const UninstallValue& v : uninstallEntryValues(exe, "1.2.3")) {
    EXPECT_TRUE(entry.emplace(v.Name, v.Data).second) << "twice: " << v.Name;
  }
  using Value = std::variant<std::string, uint32_t>;
  auto text = [](std::string t) { return Value(std::move(t)); };
  EXPECT_EQ(entry["DisplayName"], text("Gux Agent"));
  EXPECT_EQ(entry["DisplayVersion"], text("1.2.3"));
  EXPECT_EQ(entry["DisplayIcon"], text(exe));
  EXPECT_EQ(entry["InstallLocation"], text("C:\\Program Data\\GuxAgent"));
  // Quoted, so a path with spaces cannot run C:\Program; the removal is the gated one.
  EXPECT_EQ(entry["UninstallString"], text("\"" + exe + "\" uninstall"));
  // Neither a change nor a repair is offered: the portal manages the agent.
  EXPECT_EQ(entry["NoModify"], Value(uint32_t{1}));
  EXPECT_EQ(entry["NoRepair"], Value(uint32_t{1}));
  EXPECT_EQ(std::string(kUninstallKey)
                .rfind("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", 0),
            0u);
}

// What powershell -EncodedCommand runs: the Base64 decoded as UTF-16LE.
std::string decodeCommand(const std::string& encoded) {
  std::string bytes(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return "<bad base64>";
  bytes.resize(static_cast<size_t>(n) - std::count(encoded.begin(), encoded.end(), '='));
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return utf16ToUtf8(units);
}

TEST(TrayControl, TheKillScriptReachesPowerShellWholeAndEndsOnlyTheAgentsTrays) {
  const std::string script = kKillTrayScript;
  EXPECT_EQ(decodeCommand(psEncodeCommand(script)), script);
  // Processes of the agent's image only, and of those only the tray's.
  EXPECT_NE(script.find("Win32_Process -Filter \"Name='gux-agent.exe'\""), std::string::npos);
  EXPECT_NE(script.find("$_.CommandLine -like '*tray*'"), std::string::npos);
  EXPECT_NE(script.find("Stop-Process -Id $_.ProcessId -Force"), std::string::npos);
}

TEST(TrayControl, PsEncodeCommandTable) {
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
  for (const Case& c : cases) EXPECT_EQ(psEncodeCommand(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace gux
