/*
 * Implements the host facts on Windows through the wide-character API, converting strings to and
 * from UTF-8 with narrow and widen. There is no shared state. Calls that fail with a Windows error
 * code become errors through windowsError, while the host name and environment lookups return an
 * empty string.
 */
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include "base/host.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return windowsError("executable path", GetLastError());
    // A count equal to the buffer size means the path was cut short, so the buffer doubles, from
    // MAX_PATH to twice that and so on, until the path fits.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  DWORD size = 0;
  // This first call, given no buffer, is only used to learn the needed length, which it writes
  // into size.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return "";
  buf.resize(size);
  return narrow(buf);
}

std::string getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  // Without a buffer the call returns the length including the terminator. The second call returns
  // it without, which trims v.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  ScopedLocalMemory<wchar_t*> wargv{CommandLineToArgvW(GetCommandLineW(), &n)};
  // When the process command line cannot be split, the argv passed in is returned as given.
  if (!wargv.isValid()) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(narrow(wargv.get()[i]));
  return args;
}

void localTime(std::time_t t, struct tm* out) {
  localtime_s(out, &t);
}

Result<uint64_t> freeDiskBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(widen(path).c_str(), &available, nullptr, nullptr)) {
    return windowsError("free space of " + path, GetLastError());
  }
  return uint64_t(available.QuadPart);
}

}  // namespace gux
