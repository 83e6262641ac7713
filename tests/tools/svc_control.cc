// Sends one control code to a service, as the service manager's clients do,
// and prints the status the service answered with. Wine's sc has no
// "interrogate" and no way to send other codes.
//
//   svc_control NAME CODE     prints "state=N accepts=N"; exit 0, or the Win32 error
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/win/scoped_handle.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 3) {
    std::fprintf(stderr, "usage: svc_control NAME CODE\n");
    return 2;
  }
  DWORD code = std::wcstoul(argv[2], nullptr, 0);
  gux::ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.isValid()) return static_cast<int>(GetLastError());
  gux::ScopedServiceHandle svc{OpenServiceW(scm.get(), argv[1], SERVICE_ALL_ACCESS)};
  if (!svc.isValid()) return static_cast<int>(GetLastError());
  SERVICE_STATUS st{};
  DWORD err = ControlService(svc.get(), code, &st) ? 0 : GetLastError();
  std::printf("state=%lu accepts=%lu\n", st.dwCurrentState, st.dwControlsAccepted);
  return static_cast<int>(err);
}
