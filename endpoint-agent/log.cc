/*
 * Process-wide line logger. write stamps each message with the local time through formatLine, then
 * writes it to g_out (or standard error while g_out is null) and flushes. g_mu guards both the
 * write and redirectToFile's swap of g_out, so a line never goes to a file that has just been
 * closed.
 */
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "text.h"

namespace gux::log {
namespace {

std::mutex g_mu;
FILE* g_out = nullptr;  // nullptr means standard error

struct tm localNow() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

void write(std::string_view message) {
  // The line is built before the lock is taken, so only the write itself is serialized.
  std::string line = formatLine(message, localNow());
  std::lock_guard<std::mutex> lock(g_mu);
  FILE* out = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

std::string formatLine(std::string_view message, const struct tm& local) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += message;
  line += '\n';
  return line;
}

void info(std::string_view message) {
  write(message);
}

void fatal(std::string_view message) {
  write(message);
  std::exit(1);
}

Error redirectToFile(const std::string& path) {
#ifdef _WIN32
  FILE* f = _wfopen(widen(path).c_str(), L"ab");
#else
  FILE* f = std::fopen(path.c_str(), "ab");
#endif
  if (!f) return Error::make("open log " + path + ": cannot open for appending");
  std::lock_guard<std::mutex> lock(g_mu);
  // The previous file is closed only once the new one has opened, so a failed open keeps logging
  // where it was.
  if (g_out) std::fclose(g_out);
  g_out = f;
  return {};
}

}  // namespace gux::log
