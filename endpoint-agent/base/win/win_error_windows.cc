/*
 * Turns a Win32 error code into the system's message text, falling back to "error N" when the
 * system has none.
 */
#include <windows.h>

#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {

std::string windowsErrorText(uint32_t code) {
  ScopedLocalMemory<wchar_t> buf;
  // With ALLOCATE_BUFFER the buffer argument is where the allocated text's address goes.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buf.receive()), 0, nullptr);
  std::string text;
  // n counts the UTF-16 characters written, and trimming drops the line break the system text ends
  // with.
  if (n && buf.isValid()) text = std::string(trimSpace(narrow(std::wstring_view(buf.get(), n))));
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error windowsError(const std::string& what, uint32_t code) {
  return Error::make(what + ": " + windowsErrorText(code));
}

}  // namespace gux
