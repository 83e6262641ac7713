// The WebView2 host's rules that need no Windows, and the card process's request.
#include "desktop/webview2_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/dialog.h"

namespace gux {
namespace {

TEST(WebRuntimeVersion, AcceptsOnlyFourNumbersFromTheMinimumOn) {
  struct Case {
    const char* version;
    bool supported;
  } cases[] = {
      {"86.0.616.0", true},         {"120.0.2210.91", true},
      {"86.0.616.1", true},         {"86.1.0.0", true},
      {"86.0.615.99", false},       {"85.9.9999.0", false},
      {"9.0.616.0", false},         {"", false},
      {"120.0.2210", false},        {"120.0.2210.91.1", false},
      {"120..2210.91", false},      {"120.0.2210.91 ", false},
      {"0.0.0.0", false},           {"v120.0.2210.91", false},
      {"99999999999.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webRuntimeVersionSupported(c.version), c.supported) << c.version;
  }
}

TEST(WebRuntimeVersion, IsTheRuntimeFoldersLastElement) {
  EXPECT_EQ(runtimeFolderVersion(
                "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"),
            "120.0.2210.91");
  EXPECT_EQ(runtimeFolderVersion("C:\\x\\Application\\120.0.2210.91\\"), "120.0.2210.91");
  EXPECT_EQ(runtimeFolderVersion("120.0.2210.91"), "120.0.2210.91");
}

// Who may load which runtime's client DLL: a standard process anything
// registered, a process above a standard user only a per-machine runtime inside
// Program Files, spelt so that it cannot be read as lying elsewhere.
TEST(RuntimeClientDll, AboveAStandardUserOnlyAMachineRuntimeUnderProgramFiles) {
  const std::vector<std::string> programFiles = {"C:\\Program Files", "C:\\Program Files (x86)"};
  const std::string machineDll =
      "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"
      "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  const std::string userDll =
      "C:\\Users\\ann\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"
      "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  constexpr auto kUser = RuntimeScope::kUser;
  constexpr auto kMachine = RuntimeScope::kMachine;
  struct Case {
    bool privileged;
    RuntimeScope scope;
    std::string dll;
    bool allowed;
  } cases[] = {
      // A standard process: the user may install the runtime alone.
      {false, kUser, userDll, true},
      {false, kMachine, machineDll, true},
      {false, kUser, "D:\\x.dll", true},
      // Above a standard user: never what the user's registry names, even
      // inside Program Files; a machine runtime only inside Program Files.
      {true, kUser, userDll, false},
      {true, kUser, machineDll, false},
      {true, kMachine, machineDll, true},
      {true, kMachine, "c:/program files/Microsoft/x.dll", true},
      {true, kMachine, "C:\\Program Files (x86)\\Microsoft\\\\x.dll", true},
      {true, kMachine, userDll, false},
      {true, kMachine, "C:\\Program Files (x86)", false},
      {true, kMachine, "C:\\Program Files (x86)\\", false},
      {true, kMachine, "C:\\Program Files (x86)evil\\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86)\\..\\Users\\ann\\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86)\\.\\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86)\\...\\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86).\\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86) \\x.dll", false},
      {true, kMachine, "C:\\Program Files (x86)\\x.dll:stream", false},
      {true, kMachine, "C:\\Program Files (x86):stream\\x.dll", false},
      {true, kMachine, "D:\\Program Files (x86)\\x.dll", false},
      {true, kMachine, "C:Program Files (x86)\\x.dll", false},
      {true, kMachine, "\\\\?\\C:\\Program Files (x86)\\x.dll", false},
      {true, kMachine, "\\\\server\\C$\\Program Files (x86)\\x.dll", false},
      {true, kMachine, "Program Files (x86)\\x.dll", false},
      {true, kMachine, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeClientDllAllowed(c.privileged, c.scope, c.dll, programFiles), c.allowed)
        << c.privileged << " " << (c.scope == kUser ? "user " : "machine ") << c.dll;
  }
  // A process that could not name the Program Files folders loads nothing.
  EXPECT_FALSE(runtimeClientDllAllowed(true, kMachine, machineDll, {}));
}

TEST(RuntimeOverride, IsAnyWebView2VariableWhateverItsCase) {
  for (const char* name :
       {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
        "webview2_user_data_folder", "WebView2_Release_Channels", "WEBVIEW2_SOMETHING_NEW"}) {
    EXPECT_TRUE(isWebRuntimeOverride(name)) << name;
  }
  for (const char* name : {"", "WEBVIEW2_", "WEBVIEW2", "XWEBVIEW2_A", "PATH", "=C:"}) {
    EXPECT_FALSE(isWebRuntimeOverride(name)) << name;
  }
}

// The card's folder of a process above a standard user: in the system's
// temporary folder (standard users cannot rename what others made there),
// owned by Administrators and open to SYSTEM and Administrators alone, which
// everything made in it inherits. A standard process keeps the user's own.
TEST(CardFolder, AboveAStandardUserNoStandardProcessCanReachOrReplaceIt) {
  EXPECT_EQ(cardFolderParent(true, "C:\\Users\\ann\\AppData\\Local\\Temp\\", "C:\\Windows"),
            "C:\\Windows\\Temp");
  EXPECT_EQ(cardFolderParent(true, "C:\\Users\\ann\\AppData\\Local\\Temp\\", "D:\\WINNT\\"),
            "D:\\WINNT\\Temp");
  EXPECT_EQ(cardFolderParent(false, "C:\\Users\\ann\\AppData\\Local\\Temp\\", "C:\\Windows"),
            "C:\\Users\\ann\\AppData\\Local\\Temp\\");
  EXPECT_EQ(privilegedCardFolderSddl(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(HostFunction, ScriptDefinesTheGlobalThatPostsItsName) {
  EXPECT_EQ(hostFunctionScript("guxClose"),
            "window.guxClose = function () { window.chrome.webview.postMessage(\"guxClose\"); };");
  for (const char* name : {"guxClose", "_x", "$", "a1"}) EXPECT_TRUE(isScriptIdentifier(name));
  // Anything that could leave the string literal or the assignment is refused.
  for (const char* name : {"", "1a", "a b", "a\"", "a;b", "a.b", "a\\", "\xc3\xa9"}) {
    EXPECT_FALSE(isScriptIdentifier(name)) << name;
  }
}

TEST(CardRequest, RoundTripsAnyNotice) {
  for (CardRequest in : {CardRequest{"Gux Agent", "Installed."},
                         CardRequest{"Gux Agent", "Install failed.\n\n<b>&</b> \"x\" \x1a\r\n"},
                         CardRequest{"T\xc3\xa4st", ""}}) {
    Result<CardRequest> out = decodeCardRequest(encodeCardRequest(in));
    ASSERT_TRUE(out.ok()) << out.err.message();
    EXPECT_EQ(out.value.title, in.title);
    EXPECT_EQ(out.value.message, in.message);
  }
  // One line without control characters, whatever the message holds.
  std::string text = encodeCardRequest({"Gux Agent", "a\nb\x1a\xc3\xa4"});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1a'), std::string::npos);
}

TEST(CardRequest, RefusesWhatIsNotARequest) {
  for (const char* text : {"", "[]", "{}", "{\"title\":\"t\"}", "{\"title\":1,\"message\":\"m\"}",
                           "{\"title\":\"t\",\"message\":null}", "not json"}) {
    EXPECT_FALSE(decodeCardRequest(text).ok()) << text;
  }
}

}  // namespace
}  // namespace gux
