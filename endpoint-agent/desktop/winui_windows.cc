/*
 * Windows versions of the desktop helpers. Token queries decide whether the process is elevated or
 * runs above a standard user, and ShellExecuteW with the "runas" verb starts the executable again
 * through the elevation prompt. Console and message-box calls reach kernel32 and user32 through
 * GUX_WINFN. consoleFacts gathers the console window, its owner and the attached process count,
 * which ownsConsoleWindow weighs before hideConsoleWindow hides the window and detaches.
 */
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <vector>

#include "base/host.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "base/win/winfn_windows.h"
#include "desktop/winui.h"

namespace gux {

bool isElevated() {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // -4 is the current process's token pseudo-handle.
  HANDLE token = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
  // A failed query, including a token that cannot be read, counts as not elevated.
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

namespace {

// Whether the token's user is SYSTEM, or the token holds the SERVICE group
// every service's process has; a failed query counts as yes.
bool systemOrService(HANDLE token) {
  DWORD size = 0;
  // This call has no buffer, so it only learns the size that TokenUser needs; size stays 0 when
  // even that fails.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  // An empty size or a failed second read both count as SYSTEM or service, so
  // runsAboveStandardUser leans toward above.
  if (!size || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return true;
  if (IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid)) {
    return true;
  }
  BYTE service[SECURITY_MAX_SID_SIZE];
  size = sizeof service;
  BOOL member = FALSE;
  // Failing to build the SERVICE SID or to check membership also counts as yes. With a null token,
  // CheckTokenMembership checks the calling thread's effective token.
  return !CreateWellKnownSid(WinServiceSid, nullptr, service, &size) ||
         !CheckTokenMembership(nullptr, service, &member) || member;
}

}  // namespace

bool runsAboveStandardUser() {
  ScopedHandle token;
  // A real handle is opened here so that systemOrService can ask the same token for its user. A
  // failed open counts as above.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return true;
  }
  // Elevation is enough. A token that is not elevated is still above standard when its user is
  // SYSTEM or it holds the SERVICE group.
  return elevation.TokenIsElevated != 0 || systemOrService(token.get());
}

Error relaunchElevated(const std::string& arg) {
  auto path = executablePath();
  if (!path.ok()) return path.err;
  std::wstring verb = widen("runas");
  std::wstring file = widen(path.value);
  std::wstring params = widen(arg);
  HINSTANCE r =
      ShellExecuteW(nullptr, verb.c_str(), file.c_str(), params.c_str(), nullptr, SW_HIDE);
  // ShellExecuteW returns a value above 32 on success. Lower values are error codes, and the
  // reason is then taken from GetLastError.
  if (reinterpret_cast<INT_PTR>(r) > 32) return {};
  return Error::make(windowsErrorText(GetLastError()));
}

ConsoleFacts consoleFacts() {
  GUX_WINFN(L"kernel32.dll", GetConsoleWindow);
  GUX_WINFN(L"kernel32.dll", GetConsoleProcessList);
  GUX_WINFN(L"user32.dll", GetWindowThreadProcessId);
  ConsoleFacts f;
  f.ownPid = GetCurrentProcessId();
  HWND console = GetConsoleWindow();
  f.hasWindow = console != nullptr;
  if (console) {
    DWORD owner = 0;
    GetWindowThreadProcessId(console, &owner);
    f.windowOwnerPid = owner;
  }
  // Two places are enough to tell one process from more.
  DWORD pids[2] = {};
  // GetConsoleProcessList returns the full count even when it exceeds the two slots, and 0 on
  // failure, which ConsoleFacts reads as unknown.
  f.processCount = GetConsoleProcessList(pids, 2);
  return f;
}

void hideConsoleWindow() {
  GUX_WINFN(L"user32.dll", ShowWindow);
  GUX_WINFN(L"kernel32.dll", GetConsoleWindow);
  GUX_WINFN(L"kernel32.dll", FreeConsole);
  // Only a console made for this process is hidden, so a shared window stays visible for its
  // owner. This process detaches in both cases.
  if (ownsConsoleWindow(consoleFacts())) ShowWindow(GetConsoleWindow(), SW_HIDE);
  FreeConsole();
}

void messageBoxRaw(const std::string& title, const std::string& message) {
  GUX_WINFN(L"user32.dll", MessageBoxW);
  std::wstring text = widen(message);
  std::wstring caption = widen(title);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace gux
