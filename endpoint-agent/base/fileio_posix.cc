#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fileio.h"

namespace gux {
namespace {

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

char pathSeparator() {
  return '/';
}

bool isPathSeparator(char c) {
  return c == '/';
}

size_t volumeLength(std::string_view) {
  return 0;
}

std::filesystem::path toFsPath(const std::string& path) {
  return std::filesystem::path(path);
}

std::string fromFsPath(const std::filesystem::path& path) {
  return path.string();
}

FILE* openStdioFile(const std::string& path, const char* mode) {
  // "e": close on exec, so a program the agent starts does not hold the file.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

FILE* openFileForReplacing(const std::string& path, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

int64_t openFileSize(FILE* file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 ? int64_t(st.st_size) : -1;
}

Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      close(fd);
      return {std::move(data), errnoError("read", path, err)};
    }
  }
  close(fd);
  return data;
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  removeStaleTemps(path);
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", tmp, errno);
  auto fail = [&](const char* op) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return errnoError(op, path, err);
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync");
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return errnoError("rename", path, err);
  }
  return {};
}

Error makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  if (parent != path && parent != ".") {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path, errno);
  chmod(path.c_str(), mode);  // mkdir's mode passes through the umask
  return {};
}

Error makeDataDir(const std::string& path) {
  if (Error err = makeDirs(path, kModeDirectory)) return err;
  if (chmod(path.c_str(), kModeDirectory) != 0) return errnoError("chmod", path, errno);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " to", to, errno);
  return {};
}

FileWriter::~FileWriter() {
  ignoreError(close(), "a writer dropped unclosed is a write abandoned");
}

Error FileWriter::write(std::string_view data) {
  if (handle_ < 0) return Error::make("write " + path_ + ": file is closed");
  int fd = static_cast<int>(handle_);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path_, errno);
    off += static_cast<size_t>(n);
  }
  return {};
}

Error FileWriter::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return errnoError("close", path_, errno);
  return {};
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<std::unique_ptr<FileWriter>> createUniqueFile(const std::string& dir,
                                                     std::string_view prefix, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomFileSuffix());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      fchmod(fd, mode);  // the umask may have taken bits away
      return std::make_unique<FileWriter>(path, fd);
    }
    if (errno != EEXIST || attempt >= 10000) return errnoError("create", path, errno);
  }
}

}  // namespace gux
