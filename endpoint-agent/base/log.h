// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error,
// or appended to a file once redirected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gux::log {

// A log file is started afresh once it has grown past this size; the older
// lines are kept in the file's name + ".1", replacing an older copy.
inline constexpr size_t kRotateBytes = 10 << 20;

// Writes one line.
void info(std::string_view message);
// Writes one line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);
// Appends every later line to `path` instead of standard error, rotating the
// file at kRotateBytes.
Error redirectToFile(const std::string& path);
// Appends the line to the file at `path` as well (for an administrator who
// never sees standard error), unless the log goes there already. Nothing
// happens when the file cannot be opened; its folder is never made.
void appendTo(const std::string& path, std::string_view message);
// The line as it is written, for a given local time (exposed for tests).
// Control characters in the message are escaped, so a value from outside can
// never start a line of its own.
std::string formatLine(std::string_view message, const struct tm& local);
// Control characters (below U+0020, tab excepted) as \n, \r or \xHH.
std::string escapeControls(std::string_view message);

}  // namespace gux::log
