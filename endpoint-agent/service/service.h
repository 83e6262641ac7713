// The Windows service: running under the service manager, installing and removing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/event_log.h"
#include "base/stop_signal.h"

namespace gux {

inline constexpr char kServiceName[] = "GuxAgent";
inline constexpr char kServiceDisplayName[] = "Gux Agent";
inline constexpr char kServiceDescription[] = "Gux managed endpoint agent";

// True when the service control manager started this process.
bool isWindowsService();
// The rule behind isWindowsService, given the parent process's image name and
// session. Wine runs every process, services.exe included, in one user
// session, so there the session cannot tell a service from a console program.
bool startedByServiceManager(const std::string& parentImage, uint32_t parentSession,
                             bool underWine);

// Runs the agent as the GuxAgent service until the manager stops it.
Error runService();
// Sends the process's log to agent.log in the data directory when it can be opened.
void setupServiceLog();
// Whether the removal marker allow-uninstall exists in the data directory.
bool uninstallAllowed();
// Starts a detached cmd that waits about four seconds, then starts the service.
void startRestarter();
// The restarter's command line, naming its tools in `systemDir`.
std::string restarterCommandLine(const std::string& systemDir);

// The manager's status record; the handler sets State and Accepts only.
struct ServiceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// One control request as the manager's thread hands it over.
struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  void* EventData = nullptr;
  ServiceStatus CurrentStatus;
  uintptr_t Context = 0;
};

// Control requests from the manager's thread, and the one-place slot in which
// the loop task leaves its result; the handler waits on both at once.
class ServiceEvents {
 public:
  void pushRequest(const ChangeRequest& r);
  // Fills the loop-end slot; called once per loop run, never waits.
  void putLoopResult(Error err);
  // Empties the loop-end slot for a new loop run.
  void resetLoopResult();
  // Waits for a request or the loop's result, whichever is there first.
  std::variant<ChangeRequest, Error> waitNext();
  // Waits for the loop's result and takes it.
  Error takeLoopResult();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> requests_;
  std::optional<Error> loopResult_;
};

// The service handler. The loop and the restarter are the agent's own unless
// replaced, which tests do to stand in for an applied self-update.
struct guxService {
  std::function<Error(StopSignal*)> runLoop;
  std::function<void()> restart;

  // Runs the loop until a Stop or Shutdown request or the loop's own end.
  // Returns (exit code is service-specific, exit code) as serviceExitStatus gives it.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ServiceEvents& events,
                                    const std::function<void(const ServiceStatus&)>& report);
};

// The recovery actions registered with the service, as plain values.
struct RecoveryAction {
  uint32_t Type = 0;  // SC_ACTION_RESTART is 1
  uint32_t DelayMs = 0;
  bool operator==(const RecoveryAction&) const = default;
};
struct RecoveryActions {
  uint32_t ResetPeriodSec = 0;
  std::vector<RecoveryAction> Actions;  // first, second, third and later failures
};
RecoveryActions recoveryActions();

// The service-specific exit code of a service whose loop ended in an error; the
// manager sees ERROR_SERVICE_SPECIFIC_ERROR (1066) and this code, and the
// failure actions restart the service as after a crash.
inline constexpr uint32_t kExitLoopFailed = 1;
inline constexpr uint32_t kErrorServiceSpecific = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
// (service-specific, code) for the way the loop ended: `loopEnd` is its error
// when it ended by itself, none after a Stop or Shutdown. Only an error other
// than errRestart is a failure.
std::pair<bool, uint32_t> serviceExitStatus(const Error& loopEnd);
// The last status the manager gets, carrying that exit status.
ServiceStatus stoppedStatus(std::pair<bool, uint32_t> exit);

// A refused or failed install or uninstall where an administrator finds it when
// no console is seen (an installer package runs these commands): appended to
// agent.log while the service is installed, and an event.
void recordCommandFailure(EventId id, std::string_view message);

// The service's command line: the executable's path, quoted when it needs it, and "run".
std::string serviceCommandLine(const std::string& exePath);

// Who runs an installation. The MSI keeps an Add/Remove Programs entry of its
// own, so what it runs writes none.
enum class Installer { kCommandLine, kMsi };

// Installs the service from a copy of this executable's own file (read as
// readOwnExecutable does) and starts it.
Error installService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by = Installer::kCommandLine);
// The same from `image`, this executable's file as read before: the copy
// installed is the image without its stamp. Nothing is written when the
// service exists already; the data directory is made safe before the copy.
Error installServiceFrom(std::string_view image, const std::string& portal,
                         const std::string& token, const std::string& bypass);
// Moves an installed service to this executable: stops it without the
// protected restart (the upgrade marker), replaces the data directory's copy,
// merges the values given into config.json (mergeConfig: an empty one keeps
// the installed) and starts it again. With no service it installs anew.
Error upgradeService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by);
// Whether an upgrade's marker exists in the data directory.
bool upgradeUnderWay();
// Whether the GuxAgent service is registered; an error when the manager cannot tell.
Result<bool> serviceRegistered();
// What an installation leaves once the service is gone: the data directory's
// executable and records (agent.log and tray.json stay), the Add/Remove
// Programs entry and the tray's logon start. Failures are ignored.
void removeLeftovers();
// The data directory's files removeLeftovers deletes.
std::vector<std::string> leftoverFiles();

// The Add/Remove Programs entry of a command-line or stamped installation,
// under HKLM; the MSI has its own.
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GuxAgent";
// One value of that entry: a text (REG_SZ) or a number (REG_DWORD).
struct UninstallValue {
  std::string Name;
  std::variant<std::string, uint32_t> Data;
  bool operator==(const UninstallValue&) const = default;
};
// The entry's values for the installed executable at `installedExe`.
std::vector<UninstallValue> uninstallEntryValues(const std::string& installedExe,
                                                 const std::string& version);
// Writes the entry for `installedExe`, replacing its values.
Error writeUninstallEntry(const std::string& installedExe);
// Rewrites an existing entry for this build (a self-update changes the
// version); writes nothing when there is no entry.
void refreshUninstallEntry();
// Deletes the entry; failures are silent.
void removeUninstallEntry();

// What each use of the service manager opens it and the service with: the
// least that does the job, so a standard user can ask whether the service is
// there (or how it runs) without elevating. Connect and query status are
// granted to every interactive user by the manager's and a service's default
// security; installing and removing take full access, which only an
// administrator has.
enum class ServiceUse { kPresence, kStatus, kInstall, kRemove };
struct ServiceAccess {
  uint32_t Manager = 0;
  uint32_t Service = 0;
  bool operator==(const ServiceAccess&) const = default;
};
inline constexpr uint32_t kScManagerConnect = 0x0001;        // SC_MANAGER_CONNECT
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;     // SC_MANAGER_ALL_ACCESS
inline constexpr uint32_t kServiceQueryStatus = 0x0004;      // SERVICE_QUERY_STATUS
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;       // SERVICE_ALL_ACCESS
inline constexpr uint32_t kErrorAccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
constexpr ServiceAccess serviceAccess(ServiceUse use) {
  switch (use) {
    case ServiceUse::kPresence:
    case ServiceUse::kStatus:
      return {kScManagerConnect, kServiceQueryStatus};
    case ServiceUse::kInstall:
    case ServiceUse::kRemove:
      break;
  }
  return {kScManagerAllAccess, kServiceAllAccess};
}
// The presence check's answer from the Win32 errors of connecting to the
// manager and of opening the service (0 when the call worked). Only "does not
// exist" says no: the manager looks the name up before it checks the rights,
// so a denied open is a service that is there. A manager that cannot be
// reached cannot say: that counts as not installed, and the elevated install
// asks again with full access, which refuses an existing service.
constexpr bool presenceFromErrors(uint32_t connectError, uint32_t openError) {
  return connectError == 0 && openError != kErrorServiceDoesNotExist;
}
// Whether the GuxAgent service exists, asked with the presence check's access.
bool serviceInstalled();
// The GuxAgent service as the manager reports it.
struct ServiceState {
  bool Installed = false;
  uint32_t State = 0;  // kServiceRunning, kServiceStopped, ... when installed
};
// Asks the manager with the least access (connect, query status), which any
// user has; an error only when the manager cannot be asked.
Result<ServiceState> queryServiceState();
// Stops and deletes the service and its files.
Error uninstallService();
// Stops running tray processes through PowerShell; the outcome is not looked at.
void killTrayProcesses();
// The PowerShell script that stops the tray processes.
extern const char kKillTrayScript[];
// UTF-16LE bytes of the text in Base64, as powershell -EncodedCommand takes it.
std::string psEncodeCommand(const std::string& text);

// Registers the tray to start at every user's logon from `target`.
Error setTrayAutostart(const std::string& target);
// Deletes that registration; failures are silent.
void removeTrayAutostart();
// The autostart value's data: the quoted target and "tray".
std::string trayAutostartValue(const std::string& target);

}  // namespace gux
