// Stands in for an installer that hangs after starting a helper that hangs
// too, so a test can see both ended at a job's time limit.
//
//   hang_tree [--child]
//
// Prints "hanging" (the parent also "started child PID") and sleeps for ever;
// the parent first starts `hang_tree --child`, sharing its output.
#include <windows.h>
// windows.h first

#include <cstdio>
#include <string>

namespace {

void say(const std::string& text) {
  std::string line = text + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
}

}  // namespace

int main() {
  std::wstring cmdline = GetCommandLineW();
  if (cmdline.find(L"--child") == std::wstring::npos) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring child = L"\"" + std::wstring(self) + L"\" --child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, child.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
      say("cannot start child: " + std::to_string(GetLastError()));
      return 2;
    }
    say("started child " + std::to_string(pi.dwProcessId));
  }
  say("hanging");
  Sleep(INFINITE);
  return 0;
}
