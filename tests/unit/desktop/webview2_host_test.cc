// The WebView2 host's rules that need no Windows, and the card process's request.
#include "desktop/webview2_host.h"

#include <gtest/gtest.h>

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
