/*
 * Implements the host facts on POSIX through direct C library calls, with no shared state. A call
 * that fails with an errno becomes an error through errnoError. The host name and environment
 * lookups return an empty string instead.
 */
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/host.h"

namespace gux {

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errnoError("executable path", errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string hostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when a long name is cut
  // short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void localTime(std::time_t t, struct tm* out) {
  localtime_r(&t, out);
}

Result<uint64_t> freeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return errnoError("free space of " + path, errno);
  // f_bavail counts the blocks free to unprivileged callers, in units of f_frsize. Both are
  // widened before multiplying, so 1000 blocks of 4096 bytes give 4096000.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace gux
