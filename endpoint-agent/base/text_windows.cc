/*
 * Windows wchar_t is UTF-16, so these copy code units through the UTF-16 converters.
 */
#include "base/text.h"

namespace gux {

std::wstring widen(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string(s.begin(), s.end()));
}

}  // namespace gux
