// Writes text to stdout and stderr in a given order, then exits with a given
// code, so a test can see how the agent's runner merges output and reports
// exit codes.
//
//   exit_with CODE [out TEXT | err TEXT | sleep MS]...
//
// CODE is decimal or 0x-prefixed hex and may use all 32 bits (0xC0000005).
// Each TEXT is written as one line straight to the handle, unbuffered, so the
// order of the steps is the order the bytes leave the process.
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace {

bool writeLine(DWORD which, const std::string& text) {
  std::string line = text + "\n";
  DWORD written = 0;
  return WriteFile(GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &written,
                   nullptr) &&
         written == line.size();
}

int usage() {
  std::fprintf(stderr, "usage: exit_with CODE [out TEXT | err TEXT | sleep MS]...\n");
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return usage();
  std::string codeText = gux::narrow(argv[1]);
  char* end = nullptr;
  unsigned long code = std::strtoul(codeText.c_str(), &end, 0);
  if (codeText.empty() || *end != '\0') return usage();
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    std::wstring op = argv[i];
    std::string arg = gux::narrow(argv[i + 1]);
    if (op == L"out") {
      writeLine(STD_OUTPUT_HANDLE, arg);
    } else if (op == L"err") {
      writeLine(STD_ERROR_HANDLE, arg);
    } else if (op == L"sleep") {
      Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10)));
    } else {
      return usage();
    }
  }
  ExitProcess(static_cast<UINT>(code));
}
