/*
 * Implements the file helpers with POSIX calls. writeFileAtomic first calls removeStaleTemps, then
 * writes a temporary named from the pid and a process-wide counter, syncs it and renames it over
 * the target. makeDataDir refuses a link at the path, creates what is missing through makeDirs,
 * then opens the directory without following links and walks it entry by entry through descriptors
 * relative to the parent, so each entry is checked and changed as the object actually found there.
 * Creation calls use O_EXCL with O_NOFOLLOW, then fchmod, so the umask cannot narrow the requested
 * mode.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fileio.h"
#include "base/scoped_fd.h"

namespace gux {

char pathSeparator() {
  return '/';
}

bool isPathSeparator(char c) {
  return c == '/';
}

// POSIX paths have no volume prefix, so every path gets 0.
size_t volumeLength(std::string_view) {
  return 0;
}

FILE* openStdioFile(const std::string& path, const char* mode) {
  // "e": close on exec, so a program the agent starts does not hold the file.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

int64_t openFileSize(FILE* file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 ? int64_t(st.st_size) : -1;
}

Result<std::string> readFile(const std::string& path) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.isValid()) return errnoError("open " + path, errno);
  std::string data;
  char buf[65536];
  // Reads in 64 KiB chunks until read returns 0, retrying EINTR; any other failure returns the
  // bytes read so far together with the error.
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

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  removeStaleTemps(path);
  static std::atomic<unsigned> counter{0};
  // The pid and counter keep names distinct across processes and threads, e.g. "state.tmp-4242-7";
  // O_EXCL refuses any existing name, a planted symbolic link included.
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  ScopedFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.isValid()) return errnoError("open " + tmp, errno);
  // No half-written temporary is left behind.
  auto fail = [&](std::string_view op) {
    // errno is saved first because reset and unlink may overwrite it.
    int err = errno;
    fd.reset();
    unlink(tmp.c_str());
    return errnoError(std::string(op) + " " + path, err);
  };
  // open's mode passed through the umask: with umask 077 a requested 0644 becomes 0600, and fchmod
  // restores 0644.
  if (fchmod(fd.get(), mode) != 0) return fail("chmod");
  // write may accept fewer bytes than asked, so the offset advances until all are written; empty
  // data skips the loop and yields an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so the new name never points at data not yet on disk.
  if (fsync(fd.get()) != 0) return fail("sync");
  fd.reset();
  // The temporary sits in the target's directory, so rename stays within one filesystem and
  // replaces the target in one step.
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

Error makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory and is left
  // untouched.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  // Recursion ends when dirName returns the path itself or ".".
  if (parent != path && parent != ".") {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  // EEXIST is tolerated: another process may have made the directory since the stat.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir " + path, errno);
  // The chmod result is ignored.
  chmod(path.c_str(), mode);  // mkdir's mode passes through the umask
  return {};
}

namespace {

Error linkRefused(const std::string& path) {
  return Error::make("data directory " + path +
                     " is a link (junction or symbolic link): remove it and install again");
}

// The names in an open directory, "." and ".." left out.
Result<std::vector<std::string>> listDirectory(int dir, const std::string& path) {
  // fdopendir takes ownership of its descriptor, so it gets a duplicate and the caller's
  // descriptor stays open.
  ScopedFd copy(dup(dir));
  ScopedDir d(copy.isValid() ? fdopendir(copy.get()) : nullptr);
  if (!d.isValid()) return errnoError("list " + path, errno);
  static_cast<void>(copy.release());  // the stream closes it now
  // A duplicate shares its file offset with the original, so the listing is rewound to start at
  // the first entry.
  rewinddir(d.get());
  std::vector<std::string> names;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

Error takeOverDirectory(int dir, const std::string& path, const FileModeByName& fileMode);

// One entry of a directory already taken over, never followed through a link:
// a link, a hard-linked file or anything but a file or a directory is removed,
// a directory taken over with what it holds, a file given its mode.
Error takeOverEntry(int parent, const std::string& name, const std::string& path,
                    const FileModeByName& fileMode) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoError("stat " + path, errno);
  }
  bool file = S_ISREG(st.st_mode), dir = S_ISDIR(st.st_mode);
  // Removed: symbolic links, devices, pipes, sockets, and regular files whose link count exceeds 1
  // (e.g. st_nlink 2).
  if ((!file && !dir) || (file && st.st_nlink > 1)) {
    if (unlinkat(parent, name.c_str(), 0) != 0) return errnoError("remove " + path, errno);
    return {};
  }
  // O_NOFOLLOW fails if a link replaced the entry after fstatat; O_NONBLOCK keeps a pipe swapped
  // in from blocking the open; O_DIRECTORY fails if the directory became something else.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (dir ? O_DIRECTORY : 0);
  ScopedFd fd(openat(parent, name.c_str(), flags));
  if (!fd.isValid()) return errnoError("open " + path, errno);
  if (dir) return takeOverDirectory(fd.get(), path, fileMode);
  // fileMode receives the bare name, not the full path.
  unsigned mode = fileMode ? fileMode(name) : kModePrivate;
  if (fchmod(fd.get(), mode) != 0) return errnoError("chmod " + path, errno);
  return {};
}

Error takeOverDirectory(int dir, const std::string& path, const FileModeByName& fileMode) {
  // The directory is chmodded before listing. The walk stops at the first failing entry, and
  // entries already handled keep their new modes.
  if (fchmod(dir, kModeDirectory) != 0) return errnoError("chmod " + path, errno);
  auto names = listDirectory(dir, path);
  if (!names.ok()) return names.err;
  for (const std::string& name : names.value) {
    if (Error err = takeOverEntry(dir, name, joinPath(path, name), fileMode)) return err;
  }
  return {};
}

}  // namespace

Error makeDataDir(const std::string& path, const FileModeByName& fileMode) {
  struct stat st {};
  // Only a link at the path itself is refused here; a missing path goes on to makeDirs.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return linkRefused(path);
  if (Error err = makeDirs(path, kModeDirectory)) return err;
  ScopedFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isValid()) {
    // ELOOP from O_NOFOLLOW means a link appeared at the path after the lstat.
    if (errno == ELOOP) return linkRefused(path);
    return errnoError("open " + path, errno);
  }
  return takeOverDirectory(dir.get(), path, fileMode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow the last element, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errnoError("remove " + path, errno);
  return {};
}

Error forEachDirName(const std::string& path,
                     const std::function<bool(const std::string& name)>& visit) {
  ScopedDir d(opendir(path.c_str()));
  if (!d.isValid()) return errnoError("list " + path, errno);
  for (;;) {
    // readdir returns null both at the end and on failure; errno reset to 0 tells the two apart.
    errno = 0;
    dirent* e = readdir(d.get());
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A false from visit ends the listing early without an error.
    if (!visit(name)) return {};
  }
  if (int err = errno) return errnoError("list " + path, err);
  return {};
}

std::optional<std::chrono::system_clock::duration> regularFileAge(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds of the modification time become a system_clock point; a time in the
  // future gives a negative age.
  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - written;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // Equal device and inode numbers identify one object, so hard links and differently spelt paths
  // match.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error renameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return errnoError("rename " + from + " to " + to, errno);
  }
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
    if (n < 0) return errnoError("write " + path_, errno);
    off += static_cast<size_t>(n);
  }
  return {};
}

Error FileWriter::close() {
  // handle_ is cleared before closing, so a failed close is never retried by a later call or the
  // destructor.
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return errnoError("close " + path_, errno);
  return {};
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  return dir && *dir ? dir : "/tmp";
}

Result<std::unique_ptr<FileWriter>> createUniqueFile(const std::string& dir,
                                                     std::string_view prefix, unsigned mode) {
  // A name collision retries with a new suffix; attempts 0 through 10000 give 10001 tries before
  // EEXIST is returned.
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomFileSuffix());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      fchmod(fd, mode);  // the umask may have taken bits away
      return std::make_unique<FileWriter>(path, fd);
    }
    if (errno != EEXIST || attempt >= 10000) return errnoError("create " + path, errno);
  }
}

Result<std::unique_ptr<FileWriter>> createFileAnew(const std::string& path, unsigned mode) {
  // unlink takes a link itself away, never what it points to.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errnoError("open " + path, errno);
  fchmod(fd, mode);  // the umask may have taken bits away
  return std::make_unique<FileWriter>(path, fd);
}

Result<std::string> readOwnExecutable() {
  // The file the process runs from, wherever it has been moved since.
  return readFile("/proc/self/exe");
}

namespace {

// mkdir with exactly `mode`, never more open on the way: the umask may only
// take bits away, and the rest is set on the directory opened without
// following links, so the bits land on the one just made. 0, or the errno.
int mkdirExactly(const std::string& path, unsigned mode) {
  // mkdir gets only the permission bits; fchmod then applies the full mode on the directory opened
  // without following links.
  if (mkdir(path.c_str(), mode & 0777) != 0) return errno;
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = !fd.isValid() ? errno : fchmod(fd.get(), mode) != 0 ? errno : 0;
  fd.reset();
  // On a failure after mkdir, the new directory is removed so none remains with the wrong mode.
  if (err) rmdir(path.c_str());
  return err;
}

}  // namespace

Error createNewDir(const std::string& path, unsigned mode) {
  if (int err = mkdirExactly(path, mode)) return errnoError("mkdir " + path, err);
  return {};
}

Error removeTree(const std::string& path) {
  // remove_all deletes a symbolic link itself and never walks through it.
  std::error_code ec;
  // remove_all treats a missing path as nothing to remove, with no error set.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::make("remove " + path + ": " + ec.message());
  return {};
}

PathKind lookUpPath(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR, a non-directory in the path, is treated as missing.
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnreadable;
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

}  // namespace gux
