// The card page's text: escaping, header, icon and button.
#include "desktop/card.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "desktop/tray_icon.h"

namespace gux {
namespace {

TEST(Card, EscapesTheMessageOnly) {
  EXPECT_EQ(htmlEscape(R"(<b>Tom & "Jerry's"</b>)"),
            "&lt;b&gt;Tom &amp; &#34;Jerry&#39;s&#34;&lt;/b&gt;");
  EXPECT_EQ(htmlEscape("line\nnext \xc3\xa9"), "line\nnext \xc3\xa9");
  const std::string page = cardHTML("Install failed.\n\n<script>alert(1)</script> & more");
  EXPECT_NE(page.find("Install failed.\n\n&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("alert(1)</"), std::string::npos);
}

TEST(Card, HeaderIconAndButton) {
  const std::string page = cardHTML("Some other title is never shown");
  // The header reads "Gux Agent" whatever the notice; the title is not an argument.
  EXPECT_NE(page.find(">Gux Agent</span>"), std::string::npos);
  EXPECT_EQ(page.find("<title"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex(R"re(src="data:image/x-icon;base64,([^"]*)")re")));
  const std::string b64 = m[1];
  const std::string_view icon = trayIcon();
  EXPECT_EQ(b64, base64Encode(icon));
  EXPECT_EQ(b64.size(), (icon.size() + 2) / 3 * 4);
  EXPECT_TRUE(std::regex_match(b64, std::regex("[A-Za-z0-9+/]*={0,2}")));
  EXPECT_NE(page.find(R"(alt="Gux")"), std::string::npos);

  // One button, calling the host function; no other script, nothing from outside.
  EXPECT_NE(page.find(R"html(<button autofocus onclick="guxClose()">OK</button>)html"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(std::regex_search(page, std::regex(R"re((src|href)="(https?:)?//)re")), false);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

}  // namespace
}  // namespace gux
