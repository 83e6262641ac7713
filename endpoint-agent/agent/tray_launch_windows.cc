#include <windows.h>
// windows.h first
#include <wtsapi32.h>

#include "agent/tray_launch.h"
#include "base/host.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"

namespace gux {

namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// Starts "<exe>" tray as the user logged on at the console; any failure ends quietly.
void startTrayForConsoleUser() {
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == kNoConsoleSession) return;
  ScopedHandle token;
  if (!WTSQueryUserToken(session, token.receive())) return;
  auto path = executablePath();
  if (path.ok() && path.value.find('\0') == std::string::npos) {
    std::wstring cmdline = widen("\"" + path.value + "\" tray");
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;  // 104 bytes
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    if (CreateProcessAsUserW(token.get(), nullptr, cmdline.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      // The tray runs on its own: its handles go at once, the thread's first.
      ScopedHandle process{pi.hProcess}, thread{pi.hThread};
    }
  }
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
