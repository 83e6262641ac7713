#include <windows.h>
// windows.h first
#include <wtsapi32.h>

#include "agent/tray_launch.h"
#include "base/host.h"
#include "base/process.h"
#include "base/text.h"

namespace gux {

namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// Starts "<exe>" tray as the user logged on at the console; any failure ends quietly.
void startTrayForConsoleUser() {
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == kNoConsoleSession) return;
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) return;
  auto path = executablePath();
  if (path.ok() && path.value.find('\0') == std::string::npos) {
    std::wstring cmdline = widen("\"" + path.value + "\" tray");
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;  // 104 bytes
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    if (CreateProcessAsUserW(token, nullptr, cmdline.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  CloseHandle(token);
}

}  // namespace

void ensureTrayRunning() {
  try {
    startTrayForConsoleUser();
  } catch (...) {
    // The next check-in tries again.
  }
}

}  // namespace gux
