// The handle owner: each handle closed exactly once, whatever the owner went
// through, and the thread's errno untouched by the close.
#include "base/scoped_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/scoped_fd.h"

namespace gux {
namespace {

// A kind whose handles are numbers, 0 meaning none. Closing records the
// handle and sets errno, as a failed close would.
std::vector<int> g_closed;
struct FakeTraits {
  using Handle = int;
  static Handle nullHandle() { return 0; }
  static bool isValid(Handle h) { return h != 0; }
  static void close(Handle h) {
    g_closed.push_back(h);
    errno = EIO;
  }
};
using FakeHandle = GenericScopedHandle<FakeTraits>;

TEST(ScopedHandleTest, ClosesEachHandleOnce) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<int> closed;  // in the order they were closed
  };
  const Case cases[] = {
      {"destroyed", [] { FakeHandle h(1); }, {1}},
      {"empty", [] { FakeHandle h; }, {}},
      {"reset to another",
       [] {
         FakeHandle h(1);
         h.reset(2);
       },
       {1, 2}},
      {"reset to the same",
       [] {
         FakeHandle h(1);
         h.reset(1);
         EXPECT_EQ(h.get(), 1);
       },
       {1}},
      {"moved",
       [] {
         FakeHandle a(1);
         FakeHandle b(std::move(a));
         EXPECT_FALSE(a.isValid());
         EXPECT_EQ(b.get(), 1);
       },
       {1}},
      {"moved over a held one",
       [] {
         FakeHandle a(1), b(2);
         b = std::move(a);
         EXPECT_EQ(b.get(), 1);
       },
       {2, 1}},
      {"released",
       [] {
         FakeHandle h(1);
         EXPECT_EQ(h.release(), 1);
         EXPECT_FALSE(h.isValid());
       },
       {}},
      {"received into",
       [] {
         FakeHandle h(1);
         *h.receive() = 2;
       },
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_closed.clear();
    c.run();
    EXPECT_EQ(g_closed, c.closed);
  }
}

TEST(ScopedHandleTest, ResetKeepsErrno) {
  FakeHandle h(1);
  errno = ENOENT;
  h.reset();
  EXPECT_EQ(errno, ENOENT);
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFdTest, ClosesTheDescriptorAndKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ScopedFd writer(fds[1]);
  {
    ScopedFd reader(fds[0]);
    writer.reset(fds[1]);
    EXPECT_TRUE(isOpen(fds[1]));
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_TRUE(isOpen(fds[1]));

  // The real close fails on a descriptor no process has; errno is the caller's.
  ScopedFd stale(1 << 24);
  errno = EACCES;
  stale.reset();
  EXPECT_EQ(errno, EACCES);
}

TEST(ScopedFileTest, ClosedWithItsOwner) {
  int fd = -1;
  {
    ScopedFile f(std::tmpfile());
    ASSERT_TRUE(f.isValid());
    fd = fileno(f.get());
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace gux
