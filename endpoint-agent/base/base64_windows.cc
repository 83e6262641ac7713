/*
 * Encodes bytes as single-line Base64 through CryptBinaryToStringA, which is called once to learn
 * the size and once to fill the buffer.
 */
#include <windows.h>
// windows.h first
#include <wincrypt.h>

#include "base/base64.h"

namespace gux {

std::string base64Encode(std::string_view bytes) {
  // Empty input, and any failed call, both yield an empty string.
  if (bytes.empty()) return "";
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  auto data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD size = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size)) {
    return "";
  }
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size)) {
    return "";
  }
  out.resize(size);  // without the terminating NUL
  return out;
}

}  // namespace gux
