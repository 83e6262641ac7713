// The service manager's Windows half: the GuxAgent service through
// advapi32, opened with the least access each use needs.
#include <windows.h>
// windows.h first

#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "service/manager.h"
#include "service/registration.h"

namespace gux {

// These tie the portable constants of the shared headers to the windows.h values, so code that is
// compiled without windows.h uses the same numbers; a mismatch stops the build.
static_assert(kServiceStopped == SERVICE_STOPPED && kServiceStartPending == SERVICE_START_PENDING &&
              kServiceRunning == SERVICE_RUNNING && kAcceptStop == SERVICE_ACCEPT_STOP &&
              kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN && kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kScManagerConnect == SC_MANAGER_CONNECT &&
              kScManagerAllAccess == SC_MANAGER_ALL_ACCESS &&
              kServiceQueryStatus == SERVICE_QUERY_STATUS && kServiceStart == SERVICE_START &&
              kServiceStop == SERVICE_STOP && kServiceAllAccess == SERVICE_ALL_ACCESS &&
              kServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(kServiceAutoStart == SERVICE_AUTO_START && kScActionRestart == SC_ACTION_RESTART);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED &&
              kErrorServiceSpecific == ERROR_SERVICE_SPECIFIC_ERROR &&
              kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);

namespace {

// The service's name as the service manager's functions take it.
const wchar_t* serviceNameW() {
  // Widened once; the static string keeps the returned pointer valid for the rest of the process.
  static const std::wstring name = widen(kServiceName);
  return name.c_str();
}

// Each action's Type passes through unchanged as an SC_ACTION_TYPE, so with registration.cc's
// values the service restarts after 5, 5 and 10 seconds, and the count resets after 86400 seconds.
Error setRecoveryActions(SC_HANDLE svc) {
  RecoveryActions ra = recoveryActions();
  std::vector<SC_ACTION> actions;
  for (const RecoveryAction& a : ra.Actions) {
    actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.Type), a.DelayMs});
  }
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = ra.ResetPeriodSec;
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  // The flag below is set only once the actions are registered; a failure here leaves it unset.
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return windowsError("set recovery actions", GetLastError());
  }
  // A stop with an exit code (a loop that ended in an error) counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG onExitCode{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCode)) {
    return windowsError("set recovery on exit code", GetLastError());
  }
  return {};
}

// Opens the manager and service handles once and reuses them for every later call; the access is
// fixed at construction, so an operation the use's rights do not cover fails in the Windows call.
class WindowsServiceManager : public ServiceManager {
 public:
  explicit WindowsServiceManager(ServiceAccess access) : access_(access) {}

  // Only ERROR_SERVICE_DOES_NOT_EXIST means false; a denied open is an error here, not a yes as in
  // presenceFromErrors.
  Result<bool> exists() override {
    if (Error err = connect()) return err;
    // A handle kept from an earlier call or from create() answers without asking again.
    if (svc_.isValid()) return true;
    svc_.reset(OpenServiceW(scm_.get(), serviceNameW(), access_.Service));
    if (svc_.isValid()) return true;
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return windowsError("open service", code);
  }

  // The new handle stays in svc_, so a following start() needs no second open. A null account
  // means LocalSystem; a failed description deletes the registration again, while failed recovery
  // actions leave it registered.
  Error create(const std::string& commandLine) override {
    if (Error err = connect()) return err;
    std::wstring command = widen(commandLine);
    svc_.reset(CreateServiceW(scm_.get(), serviceNameW(), widen(kServiceDisplayName).c_str(),
                              access_.Service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr));
    if (!svc_.isValid()) return windowsError("create service", GetLastError());
    std::wstring description = widen(kServiceDescription);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!ChangeServiceConfig2W(svc_.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      Error err = windowsError("create service: set description", GetLastError());
      DeleteService(svc_.get());
      return err;
    }
    ignoreError(setRecoveryActions(svc_.get()), "the service runs without them");
    return {};
  }

  // open() turns a missing service into ERROR_SERVICE_DOES_NOT_EXIST before any start is tried.
  Error start() override {
    if (Error err = open()) return err;
    if (!StartServiceW(svc_.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return windowsError("start service", GetLastError());
    }
    return {};
  }

  // The stop request's result matters only when the wait fails: reaching stopped within `limit`
  // succeeds even after a refused request, and a refusal for not being active falls through to
  // "still running".
  Error stop(std::chrono::seconds limit) override {
    if (Error err = open()) return err;
    SERVICE_STATUS st{};
    // Fails when it is not running, which is what this wants.
    DWORD refused = ControlService(svc_.get(), SERVICE_CONTROL_STOP, &st) ? 0 : GetLastError();
    if (waitStopped(limit)) return {};
    if (refused != 0 && refused != ERROR_SERVICE_NOT_ACTIVE) {
      return windowsError("stop service", refused);
    }
    return Error::make("stop service: still running");
  }

  // Finds the process through the status query's process id; a stopped service or one without a
  // process needs nothing. SYNCHRONIZE lets the wait below use the handle.
  Error endProcess() override {
    if (Error err = open()) return err;
    SERVICE_STATUS_PROCESS st{};
    if (!queryStatus(st)) return windowsError("query service", GetLastError());
    if (st.dwCurrentState == SERVICE_STOPPED || st.dwProcessId == 0) return {};
    ScopedHandle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, st.dwProcessId)};
    if (!process.isValid()) return windowsError("open service process", GetLastError());
    if (!TerminateProcess(process.get(), 1)) {
      return windowsError("end service process", GetLastError());
    }
    // Neither wait's result is checked: once TerminateProcess succeeds so does the call, after up
    // to 10 s for the process and 5 s (20 polls) for the stopped state.
    WaitForSingleObject(process.get(), 10000);
    waitStopped(std::chrono::seconds(5));
    return {};
  }

  // Runs sc instead of using svc_, so this object's handles and access play no part; a failure
  // carries the program's error and its trimmed returned text.
  Error disable() override {
    // sc, as the removal has always disabled it.
    auto disabled = runProgram("sc", {"config", kServiceName, "start=", "disabled"});
    if (disabled.ok()) return {};
    return Error::make("sc config disable: " + disabled.err.message() + " (" +
                       std::string(trimSpace(disabled.value)) + ")");
  }

  Error remove() override {
    if (Error err = open()) return err;
    if (!DeleteService(svc_.get())) return Error::make(windowsErrorText(GetLastError()));
    return {};
  }

 private:
  Error connect() {
    if (scm_.isValid()) return {};
    scm_.reset(OpenSCManagerW(nullptr, nullptr, access_.Manager));
    if (!scm_.isValid()) return windowsError("connect to service manager", GetLastError());
    return {};
  }

  // The service, which must exist.
  Error open() {
    auto there = exists();
    if (!there.ok()) return there.err;
    if (!there.value) return windowsError("open service", ERROR_SERVICE_DOES_NOT_EXIST);
    return {};
  }

  // SC_STATUS_PROCESS_INFO gives the process id along with the state, which endProcess needs; it
  // takes query-status access, which every use except kConfig has.
  bool queryStatus(SERVICE_STATUS_PROCESS& st) {
    DWORD needed = 0;
    return QueryServiceStatusEx(svc_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                                sizeof st, &needed) != 0;
  }

  // Polls until the service reports stopped, every 250 ms, for up to `limit`.
  bool waitStopped(std::chrono::seconds limit) {
    // Four polls a second: a limit of 5 gives 20 tries, about 5 s; a limit of 0 answers false
    // without asking, and a failed query ends the wait at once.
    for (auto tries = limit.count() * 4; tries > 0; --tries) {
      SERVICE_STATUS_PROCESS st{};
      if (!queryStatus(st)) return false;
      if (st.dwCurrentState == SERVICE_STOPPED) return true;
      Sleep(250);
    }
    return false;
  }

  ServiceAccess access_;
  ScopedServiceHandle scm_;
  ScopedServiceHandle svc_;
};

}  // namespace

// A fresh object for each call, so each use opens its own handles with its own access.
std::unique_ptr<ServiceManager> systemServiceManager(ServiceUse use) {
  return std::make_unique<WindowsServiceManager>(serviceAccess(use));
}

// Opens its own handles for this one question. A manager it cannot reach gives false;
// ERROR_ACCESS_DENIED on the service's open gives true, and only "does not exist" gives false.
bool serviceInstalled() {
  // Least access: a standard user is told "already installed" without elevating.
  const ServiceAccess access = serviceAccess(ServiceUse::kPresence);
  ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, access.Manager)};
  if (!scm.isValid()) return presenceFromErrors(GetLastError(), 0);
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), access.Service)};
  return presenceFromErrors(0, svc.isValid() ? 0 : GetLastError());
}

// Unlike serviceInstalled, a refused connect or a denied open is an error here; only a missing
// service gives the default state, Installed false and State 0.
Result<ServiceState> queryServiceState() {
  const ServiceAccess access = serviceAccess(ServiceUse::kStatus);
  ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, access.Manager)};
  if (!scm.isValid()) return windowsError("connect to service manager", GetLastError());
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), access.Service)};
  if (!svc.isValid()) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState{};
    return windowsError("open service", code);
  }
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return windowsError("query service", GetLastError());
  return ServiceState{true, st.dwCurrentState};
}

namespace {

// One QueryServiceConfig2W record, in a buffer of the size it asks for.
Result<std::vector<BYTE>> queryConfig2(SC_HANDLE svc, DWORD level, const char* what) {
  // A first call with no buffer fails and reports the size it needs; a size still zero means it
  // failed for another reason.
  DWORD size = 0;
  QueryServiceConfig2W(svc, level, nullptr, 0, &size);
  if (!size) return windowsError(what, GetLastError());
  std::vector<BYTE> buf(size);
  if (!QueryServiceConfig2W(svc, level, buf.data(), size, &size)) {
    return windowsError(what, GetLastError());
  }
  return buf;
}

Result<RecoveryActions> queryRecoveryActions(SC_HANDLE svc) {
  auto buf = queryConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, "query recovery actions");
  if (!buf.ok()) return buf.err;
  // lpsaActions points into the same buffer, so every action is copied out before buf goes at
  // return; a service with no actions gives an empty list.
  const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.value.data());
  RecoveryActions ra;
  ra.ResetPeriodSec = fa->dwResetPeriod;
  for (DWORD i = 0; i < fa->cActions; ++i) {
    ra.Actions.push_back(
        RecoveryAction{static_cast<uint32_t>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay});
  }
  return ra;
}

Result<bool> queryRecoveryOnExitCode(SC_HANDLE svc) {
  auto buf = queryConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "query recovery on exit code");
  if (!buf.ok()) return buf.err;
  return reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buf.value.data())
             ->fFailureActionsOnNonCrashFailures != FALSE;
}

}  // namespace

// Unlike queryServiceState, a missing service is an error here. Both recovery queries keep their
// own Results, so either failing still leaves the rest returned.
Result<ServiceConfig> queryServiceConfig() {
  const ServiceAccess access = serviceAccess(ServiceUse::kConfig);
  ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, access.Manager)};
  if (!scm.isValid()) return windowsError("connect to service manager", GetLastError());
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), access.Service)};
  if (!svc.isValid()) return windowsError("open service", GetLastError());
  DWORD size = 0;
  QueryServiceConfigW(svc.get(), nullptr, 0, &size);
  if (!size) return windowsError("query service configuration", GetLastError());
  std::vector<BYTE> buf(size);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc.get(), qc, size, &size)) {
    return windowsError("query service configuration", GetLastError());
  }
  ServiceConfig cfg;
  cfg.StartType = qc->dwStartType;
  cfg.Account = qc->lpServiceStartName ? narrow(qc->lpServiceStartName) : "";
  cfg.CommandLine = qc->lpBinaryPathName ? narrow(qc->lpBinaryPathName) : "";
  cfg.Recovery = queryRecoveryActions(svc.get());
  cfg.RecoveryOnExitCode = queryRecoveryOnExitCode(svc.get());
  return cfg;
}

// Built on queryServiceState, so a missing service is false, and a manager or service that cannot
// be opened is an error.
Result<bool> serviceRegistered() {
  auto st = queryServiceState();
  if (!st.ok()) return st.err;
  return st.value.Installed;
}

}  // namespace gux
