#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include "base/sha256.h"

namespace gux {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!impl_->hash) return;
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  while (!data.empty()) {
    ULONG n = static_cast<ULONG>(data.size() > 0x40000000 ? 0x40000000 : data.size());
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[32] = {};
  if (impl_->hash) BCryptFinishHash(impl_->hash, digest, sizeof digest, 0);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace gux
