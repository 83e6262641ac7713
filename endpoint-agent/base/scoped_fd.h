// Owners of POSIX descriptors and directory streams.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "base/scoped_handle.h"

namespace gux {

// A descriptor; -1 is the one "none". close() is not retried on EINTR: on
// Linux the descriptor is gone whatever it returns.
struct FdTraits {
  using Handle = int;
  static Handle nullHandle() { return -1; }
  static bool isValid(Handle h) { return h >= 0; }
  static void close(Handle h) { ::close(h); }
};
using ScopedFd = GenericScopedHandle<FdTraits>;

// A directory stream, which closes the descriptor it reads from with it.
struct DirTraits : NullMeansNone<DIR*> {
  static void close(Handle h) { ::closedir(h); }
};
using ScopedDir = GenericScopedHandle<DirTraits>;

}  // namespace gux
