// Stands in for a downloaded installer: prints the arguments it was given on
// one line, "args:N [a] [b] ...", and exits with the code an argument
// "/exit=CODE" names (0 without one).
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "base/text.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  std::string line = "args:" + std::to_string(argc - 1);
  unsigned long code = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = gux::narrow(argv[i]);
    line += " [" + arg + "]";
    if (arg.rfind("/exit=", 0) == 0) code = std::strtoul(arg.c_str() + 6, nullptr, 0);
  }
  line += "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
  ExitProcess(static_cast<UINT>(code));
}
