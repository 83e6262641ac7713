#include "base/process.h"

#include <cstdio>

namespace gux {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so the closing quote stays a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

std::string exitStatusText(uint32_t code) {
  char buf[48];
  if (code >= 0x10000) {
    std::snprintf(buf, sizeof buf, "exit status 0x%x", code);
  } else {
    std::snprintf(buf, sizeof buf, "exit status %u", code);
  }
  return buf;
}

}  // namespace gux
