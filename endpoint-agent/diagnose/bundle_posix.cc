// The bundle's platform half on Linux, for the tests: no event log.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/fileio.h"
#include "diagnose/bundle_platform.h"

namespace gux {
namespace {

PathKind kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

std::string ownerName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

PathKind pathKind(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return kindOf(st);
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d{opendir(dir.c_str())};
  if (!d) return errnoError("list " + dir, errno);
  std::vector<FolderEntry> entries;
  errno = 0;
  while (struct dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    struct stat st {};
    if (lstat(joinPath(dir, name).c_str(), &st) == 0) {
      entry.kind = kindOf(st);
      entry.size = uint64_t(st.st_size);
      entry.modified = int64_t(st.st_mtime);
      entry.owner = ownerName(st.st_uid);
    } else {
      entry.owner = errnoError("stat", errno).message();
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) return {std::move(entries), errnoError("list " + dir, errno)};
  return entries;
}

Result<std::vector<std::string>> agentEvents(size_t) {
  return Error::make("not available on this platform");
}

}  // namespace gux
