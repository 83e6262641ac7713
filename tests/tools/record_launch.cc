// Stands in for an installed executable that another process starts: appends
// its own command line, as one UTF-8 line, to the file named by the
// environment variable GUX_RECORD_LAUNCH, then exits.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"

int main() {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"GUX_RECORD_LAUNCH", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  FILE* f = _wfopen(path, L"ab");
  if (!f) return 3;
  std::string line = gux::narrow(GetCommandLineW()) + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}
