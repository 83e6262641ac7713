// UTF conversion.
#include "base/text.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(Text, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff"
       "b",
       u"a\uFFFDb"},                            // stray byte
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xe2\x82", u"\uFFFD\uFFFD"},            // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(utf16ToUtf8(u"x\U0001F600\u00e9"), "x\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace gux
