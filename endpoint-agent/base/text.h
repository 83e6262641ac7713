// UTF-8 <-> UTF-16 conversion and small string helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gux {

// Invalid UTF-8 (bad bytes, overlong forms, surrogates) becomes U+FFFD, one per bad byte.
std::u16string utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
// The same for Windows' wchar_t strings (UTF-16 there).
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
#endif

// Removes leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);
// Removes every trailing character c.
std::string trimRight(std::string s, char c);
// The words of s, split at runs of ASCII white space; no empty words.
std::vector<std::string> splitWords(std::string_view s);
// ASCII letters in lower case.
std::string toLowerAscii(std::string_view s);
// ASCII letters compared without regard to case.
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace gux
