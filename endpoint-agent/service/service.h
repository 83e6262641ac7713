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
  // Returns (exit code is service-specific, exit code): always (false, 0).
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

// The service's command line: the executable's path, quoted when it needs it, and "run".
std::string serviceCommandLine(const std::string& exePath);

// Installs the service from a copy of this executable's own file (read as
// readOwnExecutable does) and starts it.
Error installService(const std::string& portal, const std::string& token,
                     const std::string& bypass);
// The same from `image`, this executable's file as read before: the copy
// installed is the image without its stamp. Nothing is written when the
// service exists already; the data directory is made safe before the copy.
Error installServiceFrom(std::string_view image, const std::string& portal,
                         const std::string& token, const std::string& bypass);
// Whether the GuxAgent service exists, as far as it can be opened.
bool serviceInstalled();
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
