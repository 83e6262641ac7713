#include "base/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/fileio.h"
#include "base/host.h"
#include "base/scoped_handle.h"
#include "base/text.h"

namespace gux::log {
namespace {

std::mutex g_mu;
std::string g_path;  // the file logFile() appends to

// The log file; none means standard error. Never destroyed: other threads may
// still write while the process exits.
ScopedFile& logFile() {
  static auto* file = new ScopedFile;
  return *file;
}

// Starts the log file afresh once it has passed the limit, keeping one older
// copy. Another process appending to the same file (the service and the
// removal process) may already have moved it: reopening by name follows that.
void rotateIfFull() {
  ScopedFile& out = logFile();
  if (!out.isValid()) return;
  int64_t size = openFileSize(out.get());
  if (size < int64_t(kRotateBytes)) return;
  out.reset();
  // Fails while another process holds the log open on Windows; it goes on.
  ignoreError(renameFile(g_path, g_path + ".1"), "the lines go on in the full file");
  out.reset(openStdioFile(g_path, "ab"));  // when that fails, lines go to standard error
}

struct tm localNow() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localTime(now, &local);
  return local;
}

void write(std::string_view message) {
  std::string line = formatLine(message, localNow());
  std::lock_guard<std::mutex> lock(g_mu);
  rotateIfFull();
  FILE* out = logFile().isValid() ? logFile().get() : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

std::string formatLine(std::string_view message, const struct tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += escapeControls(message);
  line += '\n';
  return line;
}

std::string escapeControls(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 || c == '\t') {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

void info(std::string_view message) {
  write(message);
}

void fatal(std::string_view message) {
  write(message);
  std::exit(1);
}

void appendTo(const std::string& path, std::string_view message) {
  std::string line = formatLine(message, localNow());
  std::lock_guard<std::mutex> lock(g_mu);
  if (logFile().isValid() && g_path == path) return;
  ScopedFile f(openStdioFile(path, "ab"));
  if (f.isValid()) std::fwrite(line.data(), 1, line.size(), f.get());
}

Error redirectToFile(const std::string& path) {
  ScopedFile f(openStdioFile(path, "ab"));
  if (!f.isValid()) return Error::make("open log " + path + ": cannot open for appending");
  std::lock_guard<std::mutex> lock(g_mu);
  logFile() = std::move(f);
  g_path = path;
  return {};
}

}  // namespace gux::log
