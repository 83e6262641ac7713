/*
 * Path helpers for both platforms, plus random suffixes for temporary names. On Windows both '\\'
 * and '/' separate, and a leading drive ("C:") never counts as part of a name; elsewhere only '/'
 * separates.
 */
#include "fileio.h"

#include <chrono>
#include <mutex>
#include <random>

namespace gux {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) {
  return c == '\\' || c == '/';
}
// The volume part of a path: "C:" or "".
size_t volumeLength(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' ? 2 : 0;
}
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) {
  return c == '/';
}
size_t volumeLength(std::string_view) {
  return 0;
}
#endif

}  // namespace

std::string randomFileSuffix() {
  // All callers share one generator, so the mutex serializes its draws.
  static std::mutex mu;
  std::lock_guard lock(mu);
  static std::random_device device;
  static std::mt19937_64 gen((uint64_t(device()) << 32) ^ device() ^
                             uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The suffix is a decimal number below 10^10, without leading zeros.
  return std::to_string(gen() % 10000000000ULL);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // Leading separators of `name` are dropped so that none is doubled: joinPath("a/", "/b") gives
  // "a/b".
  if (!isSeparator(out.back())) out += kSeparator;
  while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
  out += name;
  return out;
}

std::string dirName(std::string_view path) {
  size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  std::string_view dir = path.substr(0, i);
  // Drop the separators between the directory and the name, but keep a root.
  while (dir.size() > vol + 1 && isSeparator(dir.back())) dir.remove_suffix(1);
  // dirName("file") gives "." and, on Windows, dirName("C:file") gives "C:.". dirName("/a") keeps
  // the root "/", and "a//b" gives "a".
  if (dir.size() == vol) return std::string(dir) + ".";
  return std::string(dir);
}

std::string baseName(std::string_view path) {
  size_t i = path.size();
  while (i > volumeLength(path) && !isSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

}  // namespace gux
