#include <windows.h>

#include "base/text.h"
#include "base/win/win_error.h"

namespace gux {

std::string windowsErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = std::string(trimSpace(narrow(std::wstring_view(buf, n))));
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error windowsError(const std::string& what, uint32_t code) {
  return Error::make(what + ": " + windowsErrorText(code));
}

}  // namespace gux
