// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error,
// or appended to a file once redirected.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace gux::log {

// Writes one line.
void info(std::string_view message);
// Writes one line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);
// Appends every later line to `path` instead of standard error.
Error redirectToFile(const std::string& path);
// The line as it is written, for a given local time (exposed for tests).
std::string formatLine(std::string_view message, const struct tm& local);

}  // namespace gux::log
