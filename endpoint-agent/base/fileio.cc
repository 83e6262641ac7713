#include "base/fileio.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>

#include "base/process.h"
#include "base/text.h"

namespace gux {
namespace {

// A temporary file this old belongs to a write that will never finish.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

// Whether the writer named in a temporary file's suffix ("<pid>-<n>") is gone:
// then its write will never finish either, however young the file.
bool writerGone(std::string_view suffix) {
  size_t dash = suffix.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
  uint64_t pid = 0;
  for (char c : suffix.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + uint64_t(c - '0');
  }
  return pid <= UINT32_MAX && !processExists(uint32_t(pid));
}

}  // namespace

void removeStaleTemps(const std::string& path) {
  const std::string prefix = baseName(path) + ".tmp-";
  const std::string dir = dirName(path);
  Error err = forEachDirName(dir, [&](const std::string& name) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return true;
    const std::string temp = joinPath(dir, name);
    auto age = regularFileAge(temp);
    if (!age) return true;
    if (*age < kStaleTempAge && !writerGone(std::string_view(name).substr(prefix.size()))) {
      return true;
    }
    ignoreError(removeFile(temp), "tried again at the next write");
    return true;
  });
  ignoreError(err, "a folder that cannot be listed keeps its temporaries until the next write");
}

Error writeFileIfChanged(const std::string& path, std::string_view data, unsigned mode) {
  auto current = readFile(path);
  if (current.ok() && current.value == data) {
    removeStaleTemps(path);
    return {};
  }
  return writeFileAtomic(path, data, mode);
}

std::string protectedSddl(unsigned mode, bool directory, std::string_view writerSid) {
  const std::string flags = directory ? "OICI" : "";
  auto ace = [&](std::string_view rights, std::string_view who) {
    return "(A;" + flags + ";" + std::string(rights) + ";;;" + std::string(who) + ")";
  };
  std::string sddl = "D:P" + ace("FA", "SY") + ace("FA", "BA");
  if (!writerSid.empty()) sddl += ace("FA", writerSid);
  // Users may run a 0755 program (the tray runs as the logged-on user).
  if (mode & 0044) sddl += ace(directory || (mode & 0011) ? "FRFX" : "FR", "BU");
  return sddl;
}

std::string randomFileSuffix() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static std::random_device device;
  static std::mt19937_64 gen((uint64_t(device()) << 32) ^ device() ^
                             uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::to_string(gen() % 10000000000ULL);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isPathSeparator(out.back())) out += pathSeparator();
  while (!name.empty() && isPathSeparator(name.front())) name.remove_prefix(1);
  out += name;
  return out;
}

std::string dirName(std::string_view path) {
  size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isPathSeparator(path[i - 1])) --i;
  std::string_view dir = path.substr(0, i);
  // Drop the separators between the directory and the name, but keep a root.
  while (dir.size() > vol + 1 && isPathSeparator(dir.back())) dir.remove_suffix(1);
  if (dir.size() == vol) return std::string(dir) + ".";
  return std::string(dir);
}

std::string baseName(std::string_view path) {
  size_t i = path.size();
  while (i > volumeLength(path) && !isPathSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

Result<std::string> createUniqueDir(const std::string& parent, std::string_view prefix,
                                    unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(parent, std::string(prefix) + randomFileSuffix());
    Error err = createNewDir(path, mode);
    if (!err) return path;
    // A name taken already is tried again under another; any other failure ends it.
    if (!pathExists(path) || attempt >= 10000) return err;
  }
}

}  // namespace gux
