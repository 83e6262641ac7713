// Prints the arguments it was started with, as two parsers see them, so a test
// can check a command line built by the agent against the real Windows rules.
//
// Output: one line of ASCII-only JSON,
//   {"crt": [argv...], "shell": [CommandLineToArgvW...], "raw": "command line"}
// where "crt" is the C runtime's own parse (what a program's main() receives)
// and both lists start with argv[0].
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"

namespace {

struct StartupInfo {
  int newMode;
};

}  // namespace

// The C runtime's wide argument parser (msvcrt); main() gets the same parse in
// the ANSI code page, which would lose text outside it.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              StartupInfo* info);

int main() {
  nlohmann::json crt = nlohmann::json::array();
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info{0};
  if (__wgetmainargs(&argc, &argv, &env, 0, &info) < 0) return 2;
  for (int i = 0; i < argc; ++i) crt.push_back(gux::narrow(argv[i]));

  nlohmann::json shell = nlohmann::json::array();
  const wchar_t* raw = GetCommandLineW();
  int n = 0;
  if (wchar_t** parsed = CommandLineToArgvW(raw, &n)) {
    for (int i = 0; i < n; ++i) shell.push_back(gux::narrow(parsed[i]));
    LocalFree(parsed);
  }

  nlohmann::json out = {{"crt", crt}, {"shell", shell}, {"raw", gux::narrow(raw)}};
  std::string text = out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
