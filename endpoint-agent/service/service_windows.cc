#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <mutex>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/host.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "jobs/update.h"
#include "records/config.h"
#include "records/pe_image.h"
#include "service/service.h"

namespace gux {
namespace {

// The service's name as the service manager's functions take it.
const wchar_t* serviceNameW() {
  static const std::wstring name = widen(kServiceName);
  return name.c_str();
}
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kAutostartValue[] = L"GuxAgentTray";

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Error connectManager(ScopedServiceHandle& scm) {
  scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm.isValid()) return windowsError("connect to service manager", GetLastError());
  return {};
}

// --- running under the manager ------------------------------------------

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
  g_statusHandle = RegisterServiceCtrlHandlerExW(serviceNameW(), controlHandler, nullptr);
  if (!g_statusHandle) {
    log::info("service: " + windowsError("register control handler", GetLastError()).message());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  guxService svc;
  setStatus(stoppedStatus(svc.Execute(args, g_events, setStatus)));
}

// Polls the service until it reports stopped: at most 80 queries, 250 ms apart.
bool waitStopped(SC_HANDLE svc) {
  for (int attempt = 0; attempt < 80; ++attempt) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                              &needed)) {
      return false;
    }
    if (st.dwCurrentState == SERVICE_STOPPED) return true;
    Sleep(250);
  }
  return false;
}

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
  std::wstring name = serviceNameW();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return windowsError("service dispatcher", GetLastError());
  }
  return {};
}

// installServiceFrom, for either installer.
Error installFrom(std::string_view image, const std::string& portal, const std::string& token,
                  const std::string& bypass, Installer by);

Error installService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by) {
  auto image = readOwnExecutable();
  if (!image.ok()) return wrap("copy binary", image.err);
  return installFrom(image.value, portal, token, bypass, by);
}

namespace {

// Writes the installed executable anew from the running one's image, its
// stamp (and the secret in it) left out.
Error writeInstalledCopy(std::string_view image, const std::string& exe,
                         const std::string& installed) {
  if (Error err = refuseCopyOntoItself(exe, installed)) return err;
  auto unstamped = unstampExecutable(image);
  if (!unstamped.ok()) return unstamped.err;
  auto out = createFileAnew(installed, kModeProgram);
  if (!out.ok()) return out.err;
  if (Error err = out.value->write(unstamped.value)) return err;
  return out.value->close();
}

}  // namespace

Error installServiceFrom(std::string_view image, const std::string& portal,
                         const std::string& token, const std::string& bypass) {
  return installFrom(image, portal, token, bypass, Installer::kCommandLine);
}

Error installFrom(std::string_view image, const std::string& portal, const std::string& token,
                  const std::string& bypass, Installer by) {
  auto exe = executablePath();
  if (!exe.ok()) return exe.err;
  ScopedServiceHandle scm;
  if (Error err = connectManager(scm)) return err;
  {
    // Before anything is written: a refused install leaves the installed one as it is.
    ScopedServiceHandle existing{OpenServiceW(scm.get(), serviceNameW(), SERVICE_ALL_ACCESS)};
    if (existing.isValid()) {
      return Error::make(std::string("service \"") + kServiceName +
                         "\" already installed \xe2\x80\x94 run `gux-agent uninstall` first");
    }
  }
  const Config cfg{portal, token, bypass};
  // Values config.json would refuse are refused before anything is written, too.
  if (Error err = checkConfig(cfg)) return wrap("write config", err);
  const std::string dir = dataDir();
  if (Error err = prepareDataDir(dir)) return err;
  const std::string installed = joinPath(dir, kInstalledExe);
  if (Error err = writeInstalledCopy(image, exe.value, installed)) {
    return wrap("copy binary", err);
  }
  if (Error err = saveConfig(dir, cfg)) return wrap("write config", err);

  std::wstring commandLine = widen(serviceCommandLine(installed));
  ScopedServiceHandle svc{CreateServiceW(
      scm.get(), serviceNameW(), widen(kServiceDisplayName).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, commandLine.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr)};
  if (!svc.isValid()) return windowsError("create service", GetLastError());
  std::wstring description = widen(kServiceDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    Error err = windowsError("create service: set description", GetLastError());
    DeleteService(svc.get());
    return err;
  }
  ignoreError(setRecoveryActions(svc.get()), "the service runs without them");
  ignoreError(registerEventSource(installed), "its events then show without their message");
  ignoreError(setTrayAutostart(installed), "the service starts the tray after each check-in");
  if (by == Installer::kCommandLine) {
    ignoreError(writeUninstallEntry(installed), "the agent is removed with its uninstall command");
  }
  if (!StartServiceW(svc.get(), 0, nullptr)) return windowsError("start service", GetLastError());
  return {};
}

bool serviceInstalled() {
  static_assert(
      kScManagerConnect == SC_MANAGER_CONNECT && kScManagerAllAccess == SC_MANAGER_ALL_ACCESS &&
      kServiceQueryStatus == SERVICE_QUERY_STATUS && kServiceAllAccess == SERVICE_ALL_ACCESS &&
      kErrorAccessDenied == ERROR_ACCESS_DENIED &&
      kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
  // Least access: a standard user is told "already installed" without elevating.
  const ServiceAccess access = serviceAccess(ServiceUse::kPresence);
  ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, access.Manager)};
  if (!scm.isValid()) return presenceFromErrors(GetLastError(), 0);
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), access.Service)};
  return presenceFromErrors(0, svc.isValid() ? 0 : GetLastError());
}

Result<ServiceState> queryServiceState() {
  ScopedServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.isValid()) return windowsError("connect to service manager", GetLastError());
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), SERVICE_QUERY_STATUS)};
  if (!svc.isValid()) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState{};
    return windowsError("open service", code);
  }
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return windowsError("query service", GetLastError());
  return ServiceState{true, st.dwCurrentState};
}

Error uninstallService() {
  setupServiceLog();
  log::info(std::string("uninstall: begin (v") + kVersion + ")");
  const std::string dir = dataDir();
  removeTrayAutostart();
  writeTrayState(dir, TrayState{false, kVersion});
  killTrayProcesses();
  // From here on a Stop reaching the service does not schedule its restart.
  ignoreError(writeFileAtomic(joinPath(dir, kAllowUninstallFile), "1", kModeShared),
              "the service is disabled before it is stopped as well");

  auto disabled = runProgram("sc", {"config", kServiceName, "start=", "disabled"});
  if (!disabled.ok()) {
    log::info("uninstall: sc config disable: " + disabled.err.message() + " (" +
              std::string(trimSpace(disabled.value)) + ")");
  }

  ScopedServiceHandle scm;
  if (Error err = connectManager(scm)) {
    log::info("uninstall: " + err.message());
    return err;
  }
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), SERVICE_ALL_ACCESS)};
  if (!svc.isValid()) {
    Error err = Error::make(windowsErrorText(GetLastError()));
    log::info("uninstall: OpenService: " + err.message());
    return wrap("service not installed", err);
  }
  SERVICE_STATUS st{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
    log::info("uninstall: Control(Stop): " + windowsErrorText(GetLastError()));
  }
  bool stopped = waitStopped(svc.get());
  log::info(std::string("uninstall: stopped=") + (stopped ? "true" : "false"));
  Error deleted;
  if (!DeleteService(svc.get())) {
    deleted = Error::make(windowsErrorText(GetLastError()));
    log::info("uninstall: Delete: " + deleted.message());
  } else {
    log::info("uninstall: service deleted");
    removeUninstallEntry();
    removeEventSource();
  }
  for (const char* name : {kAllowUninstallFile, kStateFile, kConfigFile}) {
    ignoreError(removeFile(joinPath(dir, name)), "the service is gone already");
  }
  log::info("uninstall: done");
  return deleted;
}

void killTrayProcesses() {
  ignoreError(runQuiet("powershell",
                       {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                        psEncodeCommand(kKillTrayScript)},
                       StartStyle::kNoWindow),
              "a tray left running quits when it reads the hidden tray.json");
}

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

// --- upgrading -------------------------------------------------------------

namespace {

// config.json's values, each replaced by one given. A lost config.json is
// written anew when the portal is given.
Result<Config> upgradedConfig(const std::string& dir, const Config& given) {
  auto installed = loadConfig(dir);
  if (!installed.ok() && given.Portal.empty()) return wrap("read config", installed.err);
  Config merged = mergeConfig(installed.ok() ? installed.value : Config{}, given);
  if (Error err = checkConfig(merged)) return wrap("write config", err);
  return merged;
}

// Stops the service, puts the new build in place of the installed one and
// starts the service again. The upgrade marker keeps a protected agent from
// scheduling its restart meanwhile.
Error replaceAndRestart(SC_HANDLE svc, const std::string& dir, std::string_view build,
                        const Config& cfg) {
  SERVICE_STATUS st{};
  if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
    log::info("upgrade: stop: " + windowsErrorText(GetLastError()));
  }
  if (!waitStopped(svc)) return Error::make("stop service: still running");
  Error err = wrap("copy binary", swapExecutable(joinPath(dir, kInstalledExe), build));
  if (!err) err = wrap("write config", saveConfig(dir, cfg));
  // Started whatever happened above: the old build if the swap failed.
  if (!StartServiceW(svc, 0, nullptr) && !err) {
    err = windowsError("start service", GetLastError());
  }
  return err;
}

}  // namespace

Error upgradeService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by) {
  auto image = readOwnExecutable();
  if (!image.ok()) return wrap("copy binary", image.err);
  auto exe = executablePath();
  if (!exe.ok()) return exe.err;
  ScopedServiceHandle scm;
  if (Error err = connectManager(scm)) return err;
  ScopedServiceHandle svc{OpenServiceW(scm.get(), serviceNameW(), SERVICE_ALL_ACCESS)};
  if (!svc.isValid()) {
    // Removed meanwhile, by the portal or by hand: installed anew.
    if (portal.empty()) return Error::make("install: --portal is required");
    return installFrom(image.value, portal, token, bypass, by);
  }
  const std::string dir = dataDir();
  auto cfg = upgradedConfig(dir, Config{portal, token, bypass});
  if (!cfg.ok()) return cfg.err;
  const std::string installed = joinPath(dir, kInstalledExe);
  if (Error err = refuseCopyOntoItself(exe.value, installed)) return wrap("copy binary", err);
  auto build = unstampExecutable(image.value);
  if (!build.ok()) return wrap("copy binary", build.err);
  if (Error err = prepareDataDir(dir)) return err;
  const std::string marker = joinPath(dir, kUpgradeMarkerFile);
  if (Error err = writeFileAtomic(marker, "1", kModeShared)) return wrap("upgrade marker", err);
  Error err = replaceAndRestart(svc.get(), dir, build.value, cfg.value);
  ignoreError(removeFile(marker), "a Stop then restarts a protected agent, as it should");
  if (err) return err;
  // The build replaced: no self-update's roll-back wants it back, and a
  // watcher still waiting finds nothing pending.
  ignoreError(removeFile(joinPath(dir, kPendingUpdateFile)), "the next good check-in clears it");
  ignoreError(removeFile(joinPath(dir, kOldBuildFile)), "a tray still running it holds it");
  if (by == Installer::kCommandLine) {
    ignoreError(writeUninstallEntry(installed), "the agent is removed with its uninstall command");
  } else {
    // The MSI's own entry stands for it from now on.
    removeUninstallEntry();
  }
  return {};
}

Result<bool> serviceRegistered() {
  auto st = queryServiceState();
  if (!st.ok()) return st.err;
  return st.value.Installed;
}

// --- the Add/Remove Programs entry -------------------------------------------

namespace {

const wchar_t* uninstallKeyW() {
  static const std::wstring key = widen(kUninstallKey);
  return key.c_str();
}

Error setRegistryValue(HKEY key, const UninstallValue& v) {
  std::wstring name = widen(v.Name);
  LSTATUS rc;
  if (const auto* number = std::get_if<uint32_t>(&v.Data)) {
    DWORD data = *number;
    rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                        sizeof data);
  } else {
    std::wstring data = widen(std::get<std::string>(v.Data));
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  }
  if (rc != ERROR_SUCCESS) return windowsError("write " + v.Name, static_cast<uint32_t>(rc));
  return {};
}

}  // namespace

Error writeUninstallEntry(const std::string& installedExe) {
  ScopedRegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, uninstallKeyW(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("open uninstall key", static_cast<uint32_t>(rc));
  for (const UninstallValue& v : uninstallEntryValues(installedExe, kVersion)) {
    if (Error err = setRegistryValue(key.get(), v)) return err;
  }
  return {};
}

void refreshUninstallEntry() {
  {
    ScopedRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstallKeyW(), 0, KEY_QUERY_VALUE, key.receive()) !=
        ERROR_SUCCESS) {
      return;
    }
  }
  auto exe = executablePath();
  if (!exe.ok()) return;
  ignoreError(writeUninstallEntry(exe.value), "the entry shows the version installed first");
}

void removeUninstallEntry() {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, uninstallKeyW());
}

}  // namespace gux
