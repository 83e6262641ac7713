// The tray's logon start in the Run key, and the end of running trays.
#include <windows.h>
// windows.h first

#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "service/tray_control.h"

namespace gux {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kAutostartValue[] = L"GuxAgentTray";

}  // namespace

Error setTrayAutostart(const std::string& target) {
  ScopedRegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("open Run key", static_cast<uint32_t>(rc));
  std::wstring data = widen(trayAutostartValue(target));
  rc = RegSetValueExW(key.get(), kAutostartValue, 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return windowsError("write Run value", static_cast<uint32_t>(rc));
  return {};
}

void removeTrayAutostart() {
  ScopedRegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE, key.receive()) !=
      ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueW(key.get(), kAutostartValue);
}

void killTrayProcesses() {
  ignoreError(runQuiet("powershell",
                       {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                        psEncodeCommand(kKillTrayScript)},
                       StartStyle::kNoWindow),
              "a tray left running quits when it reads the hidden tray.json");
}

}  // namespace gux
