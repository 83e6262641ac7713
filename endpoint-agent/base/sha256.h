// SHA-256, incremental and one-shot, written as lowercase hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gux {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far, as 64 lowercase hex digits. Call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Lowercase hex of raw bytes.
std::string toHex(std::string_view bytes);

}  // namespace gux
