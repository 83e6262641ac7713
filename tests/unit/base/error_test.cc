// Error values: wrapping, causes and identity.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace gux {
namespace {

// Each wrap adds a "context: " prefix, and cause() peels off one layer. is() follows the chain to
// the original error.
TEST(Error, WrapKeepsCauseAndIdentity) {
  Error sentinel = Error::make("restart required to apply update");
  Error wrapped = wrap("download", wrap("swap", sentinel));
  EXPECT_EQ(wrapped.message(), "download: swap: restart required to apply update");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_EQ(wrapped.cause().cause().message(), sentinel.message());
  // Same text, different error: identity decides, not the message.
  EXPECT_FALSE(Error::make(sentinel.message()).is(sentinel));
  // Wrapping an empty Error gives an empty Error, so wrap can be applied to a success.
  EXPECT_FALSE(wrap("ctx", Error()));
  EXPECT_TRUE(Error().ok());
}

// The HTTP status survives any number of wraps. Error::make never carries a status, even when its
// text looks like one.
TEST(Error, HttpStatusTravelsThroughWraps) {
  Error answer = Error::httpFailure("/api/agent/checkin -> 401: no", 401);
  EXPECT_EQ(answer.httpStatus(), 401);
  EXPECT_EQ(wrap("checkin", wrap("post", answer)).httpStatus(), 401);
  EXPECT_EQ(wrap("checkin", answer).message(), "checkin: /api/agent/checkin -> 401: no");
  EXPECT_EQ(Error::make("-> 401").httpStatus(), 0);
  EXPECT_EQ(Error().httpStatus(), 0);
}

// The message is "<call>: " followed by the system's text for the errno value.
TEST(Error, ErrnoErrorNamesTheCallAndTheSystemsReason) {
  EXPECT_EQ(errnoError("open /missing/state.json", ENOENT).message(),
            "open /missing/state.json: No such file or directory");
  EXPECT_EQ(errnoError("pipe", EMFILE).message(), "pipe: Too many open files");
}

}  // namespace
}  // namespace gux
