// The bundle's platform half on Linux, for the tests: no event log.
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fileio.h"
#include "diagnose/bundle_platform.h"

namespace gux {
namespace {

// Looks the account up with the reentrant getpwuid_r into a local buffer. When the lookup fails or
// finds no entry, the number stands in, e.g. uid 1001 gives "uid 1001".
std::string ownerName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
  std::vector<FolderEntry> entries;
  Error err = forEachDirName(dir, [&](const std::string& name) {
    const std::string path = joinPath(dir, name);
    FolderEntry entry;
    entry.name = name;
    entry.kind = lookUpPath(path);
    struct stat st {};
    // lstat, not stat, so a link's own size, time and owner are listed. When it fails, the owner
    // field carries the error instead.
    if (lstat(path.c_str(), &st) == 0) {
      entry.size = uint64_t(st.st_size);
      entry.modified = int64_t(st.st_mtime);
      entry.owner = ownerName(st.st_uid);
    } else {
      entry.owner = errnoError("stat", errno).message();
    }
    entries.push_back(std::move(entry));
    return true;
  });
  // A listing cut short still returns the entries read so far beside the error.
  if (err) return {std::move(entries), err};
  return entries;
}

Result<std::vector<std::string>> agentEvents(size_t) {
  return Error::make("not available on this platform");
}

}  // namespace gux
