// Base64 as the card page embeds the icon.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(Card, Base64OfTheIcon) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
  // A size divisible by three (like a 10,752-byte icon) has no padding.
  const std::string b = base64Encode(std::string(10752, '\x9c'));
  EXPECT_EQ(b.size(), 14336u);
  EXPECT_EQ(b.find('='), std::string::npos);
}

}  // namespace
}  // namespace gux
