// SHA-256 digests.
#include "base/sha256.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(Sha256, KnownDigestsAndIncremental) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
}

}  // namespace
}  // namespace gux
