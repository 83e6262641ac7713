#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include "base/sha256.h"
#include "base/win/scoped_handle.h"

namespace gux {
namespace {

struct AlgorithmTraits : NullMeansNone<BCRYPT_ALG_HANDLE> {
  static void close(Handle h) { BCryptCloseAlgorithmProvider(h, 0); }
};

struct HashTraits : NullMeansNone<BCRYPT_HASH_HANDLE> {
  static void close(Handle h) { BCryptDestroyHash(h); }
};

}  // namespace

struct Sha256::Impl {
  // Declared in this order so the hash is destroyed before its algorithm closes.
  GenericScopedHandle<AlgorithmTraits> alg;
  GenericScopedHandle<HashTraits> hash;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(impl_->alg.receive(), BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    BCryptCreateHash(impl_->alg.get(), impl_->hash.receive(), nullptr, 0, nullptr, 0, 0);
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!impl_->hash.isValid()) return;
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  while (!data.empty()) {
    ULONG n = static_cast<ULONG>(data.size() > 0x40000000 ? 0x40000000 : data.size());
    BCryptHashData(impl_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n,
                   0);
    data.remove_prefix(n);
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[32] = {};
  if (impl_->hash.isValid()) BCryptFinishHash(impl_->hash.get(), digest, sizeof digest, 0);
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace gux
