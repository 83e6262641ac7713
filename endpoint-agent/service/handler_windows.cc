// The running service's Windows half: the dispatcher, the control handler and
// the status reports. The manager calls serviceMain and the handler with no
// context of ours, so the one service this process runs is kept here.
#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "service/handler.h"
#include "service/registration.h"

namespace gux {
namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ServiceEvents g_events;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::mutex g_statusMu;
ServiceStatus g_lastStatus;

ServiceStatus lastStatus() {
  std::lock_guard<std::mutex> lock(g_statusMu);
  return g_lastStatus;
}

void setStatus(const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  st.dwWin32ExitCode = s.Win32ExitCode;
  st.dwServiceSpecificExitCode = s.ServiceSpecificExitCode;
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  std::lock_guard<std::mutex> lock(g_statusMu);
  g_lastStatus = s;
  SetServiceStatus(g_statusHandle, &st);
}

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  g_events.pushRequest(ChangeRequest{control, eventType, eventData, lastStatus(),
                                     reinterpret_cast<uintptr_t>(context)});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  g_statusHandle =
      RegisterServiceCtrlHandlerExW(widen(kServiceName).c_str(), controlHandler, nullptr);
  if (!g_statusHandle) {
    log::info("service: " + windowsError("register control handler", GetLastError()).message());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  guxService svc;
  setStatus(stoppedStatus(svc.Execute(args, g_events, setStatus)));
}

struct ParentProcess {
  DWORD id = 0;
  std::string image;  // empty when the parent is not found
};

// This process's parent, from a snapshot of the process list.
ParentProcess parentProcess() {
  DWORD self = GetCurrentProcessId();
  ParentProcess parent;
  ScopedHandle snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (!snap.isValid()) return parent;
  bool foundSelf = false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self) {
      parent.id = pe.th32ParentProcessID;
      foundSelf = true;
      break;
    }
  }
  if (foundSelf) {
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
      if (pe.th32ProcessID == parent.id) {
        parent.image = narrow(pe.szExeFile);
        break;
      }
    }
  }
  return parent;
}

}  // namespace

bool isWindowsService() {
  ParentProcess parent = parentProcess();
  if (parent.image.empty()) return false;
  DWORD session = 0;
  if (!ProcessIdToSessionId(parent.id, &session)) return false;
  return startedByServiceManager(parent.image, session, underWine());
}

Error runService() {
  setupServiceLog();
  // A self-update changed the version the entry shows.
  refreshUninstallEntry();
  std::wstring name = widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return windowsError("service dispatcher", GetLastError());
  }
  return {};
}

}  // namespace gux
