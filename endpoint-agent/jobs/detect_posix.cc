#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/scoped_fd.h"
#include "jobs/detect.h"

namespace gux {

namespace {

// Root stands in for the Windows system accounts; anyone else is a user.
FileOwner ownerOfUid(uid_t uid) {
  return uid == 0 ? FileOwner::System : FileOwner::Other;
}

}  // namespace

Result<std::string> readOwnedFile(const std::string& path, const OwnerTrust& trusted) {
  // No following a link at the end; and no waiting for a writer, should a
  // FIFO stand where the file belongs.
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.isValid()) return errnoError("open " + path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return errnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::make("open " + path + ": not a plain file");
  if (!trusted(ownerOfUid(st.st_uid))) return Error::make("open " + path + ": untrusted owner");

  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (int err = errno; err != EINTR) {
      return {std::move(data), errnoError("read " + path, err)};
    }
  }
}

}  // namespace gux
