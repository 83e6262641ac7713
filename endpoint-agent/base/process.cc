#include "base/process.h"

#include <cstdio>

#include "base/text.h"

namespace gux {
namespace {

bool hasDirectory(std::string_view program) {
  return program.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace

std::string systemToolIn(std::string_view systemDir, std::string_view name) {
  if (systemDir.empty()) return std::string(name);
  std::string path = std::string(systemDir) + "\\" + std::string(name);
  if (name.find('.') == std::string_view::npos) path += ".exe";
  return path;
}

std::string programPathIn(std::string_view program, std::string_view systemDir,
                          const std::function<bool(const std::string&)>& exists) {
  if (hasDirectory(program)) return std::string(program);
  if (equalFoldAscii(program, "powershell") || equalFoldAscii(program, "powershell.exe")) {
    // Windows PowerShell lives in a folder of its own under the system directory.
    std::string own = std::string(systemDir) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    if (exists(own)) return own;
  }
  return systemToolIn(systemDir, program);
}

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

std::string durationText(std::chrono::seconds d) {
  long long total = d.count();
  std::string sign = total < 0 ? "-" : "";
  unsigned long long s = total < 0 ? 0ull - static_cast<unsigned long long>(total)
                                   : static_cast<unsigned long long>(total);
  unsigned long long m = s / 60;
  // Minutes and seconds, no hours: the hour-long job limit reads "60m0s".
  std::string text = sign;
  if (m > 0) text += std::to_string(m) + "m";
  return text + std::to_string(s % 60) + "s";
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
