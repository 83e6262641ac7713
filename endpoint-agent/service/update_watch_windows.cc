#include <windows.h>
// windows.h first

#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "records/config.h"
#include "service/service.h"
#include "service/update_watch.h"

namespace gux {
namespace {

Error openService(ScopedServiceHandle& scm, ScopedServiceHandle& svc) {
  scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.isValid()) return windowsError("connect to service manager", GetLastError());
  svc.reset(OpenServiceW(scm.get(), widen(kServiceName).c_str(),
                         SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc.isValid()) return windowsError("open service", GetLastError());
  return {};
}

// The service's state and process id, or none when the manager cannot say.
bool queryStatus(SC_HANDLE svc, SERVICE_STATUS_PROCESS& st) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                              &needed) != 0;
}

// Polls until the service reports stopped: at most `tries` queries, 250 ms apart.
bool waitStopped(SC_HANDLE svc, int tries) {
  for (int i = 0; i < tries; ++i) {
    SERVICE_STATUS_PROCESS st{};
    if (!queryStatus(svc, st)) return false;
    if (st.dwCurrentState == SERVICE_STOPPED) return true;
    Sleep(250);
  }
  return false;
}

// A build that hangs instead of stopping: its process is ended.
Error endServiceProcess(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  if (!queryStatus(svc, st)) return windowsError("query service", GetLastError());
  if (st.dwCurrentState == SERVICE_STOPPED || st.dwProcessId == 0) return {};
  ScopedHandle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, st.dwProcessId)};
  if (!process.isValid()) return windowsError("open service process", GetLastError());
  if (!TerminateProcess(process.get(), 1)) {
    return windowsError("end service process", GetLastError());
  }
  WaitForSingleObject(process.get(), 10000);
  waitStopped(svc, 20);
  return {};
}

Error stopService() {
  ScopedServiceHandle scm, svc;
  if (Error err = openService(scm, svc)) return err;
  SERVICE_STATUS st{};
  // Fails when it is not running, which is what this wants.
  ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
  if (waitStopped(svc.get(), 120)) return {};
  return endServiceProcess(svc.get());
}

Error startService() {
  ScopedServiceHandle scm, svc;
  if (Error err = openService(scm, svc)) return err;
  if (!StartServiceW(svc.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return windowsError("start service", GetLastError());
  }
  return {};
}

}  // namespace

ServiceControl systemServiceControl() {
  return ServiceControl{stopService, startService};
}

namespace {

// Starts the previous build's file as the helper, detached and without a
// window. CreateProcess is given the full path as the application name, so it
// runs the file whatever its extension; the program runner would look for
// "gux-agent.old.exe".
Result<uint32_t> startWatcher(const std::string& oldExe, std::chrono::seconds limit) {
  std::wstring app = widen(oldExe);
  std::wstring commandLine = widen(updateWatcherCommandLine(oldExe, limit));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return windowsError("exec: \"" + oldExe + "\"", GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<uint32_t>(pi.dwProcessId);
}

}  // namespace

void startUpdateWatcher(std::chrono::seconds limit) {
  const std::string dir = dataDir();
  if (!loadPendingUpdate(dir)) return;
  auto pid = startWatcher(joinPath(dir, kOldBuildFile), limit);
  if (!pid.ok()) {
    log::info("update: start the roll-back watcher: " + pid.err.message());
  } else {
    log::info("update: the roll-back watcher waits " + durationText(limit) +
              " for the new build to check in (pid " + std::to_string(pid.value) + ")");
  }
}

}  // namespace gux
