/*
 * SHA-256 through OpenSSL's EVP interface. The constructor starts a context, update feeds it, and
 * hexDigest finalizes it into hex.
 */
#include <openssl/evp.h>

#include "base/scoped_handle.h"
#include "base/sha256.h"

namespace gux {
namespace {

struct DigestContextTraits : NullMeansNone<EVP_MD_CTX*> {
  static void close(Handle h) { EVP_MD_CTX_free(h); }
};

}  // namespace

struct Sha256::Impl {
  GenericScopedHandle<DigestContextTraits> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest's byte count, 32 for SHA-256, and only those bytes become hex.
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace gux
