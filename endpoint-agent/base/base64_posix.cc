/*
 * Encodes bytes as Base64 with OpenSSL's EVP_EncodeBlock.
 */
#include <openssl/evp.h>

#include "base/base64.h"

namespace gux {

std::string base64Encode(std::string_view bytes) {
  // This leaves room for 4 characters per started 3-byte group plus the NUL the call writes, so 4
  // bytes give 8+1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace gux
