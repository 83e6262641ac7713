// The running service: the handler that runs the agent loop under the service
// manager, and its decision to restart a protected agent that is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "service/win32_codes.h"

namespace gux {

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
// Starts a detached cmd that waits about four seconds, then starts the service.
void startRestarter();
// The restarter's command line, naming its tools in `systemDir`.
std::string restarterCommandLine(const std::string& systemDir);

// What a Stop or Shutdown request meets.
struct StopFacts {
  bool shutdown = false;           // the machine is shutting down
  bool protectedByPortal = false;  // uninstall protection, as the last check-in set it
  bool uninstallAllowed = false;   // the removal's marker is there
  bool upgrading = false;          // an installer's upgrade is replacing the build
  bool rollingBack = false;        // a self-update's roll-back is replacing the build
};
// Whether the request starts the restarter: only a Stop of an agent the portal
// protects, and none that a removal, an upgrade or a roll-back asked for.
bool restartsOnStop(const StopFacts& facts);
// The facts on disk for a Stop or Shutdown of an agent with `flags`.
StopFacts stopFacts(bool shutdown, const LoopFlags& flags);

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
  std::function<Error(StopSignal*, LoopFlags&)> runLoop;
  std::function<void()> restart;
  // Shared with the loop while it runs.
  LoopFlags flags;

  // Runs the loop until a Stop or Shutdown request or the loop's own end.
  // Returns (exit code is service-specific, exit code) as serviceExitStatus gives it.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ServiceEvents& events,
                                    const std::function<void(const ServiceStatus&)>& report);
};

// The service-specific exit code of a service whose loop ended in an error; the
// manager sees ERROR_SERVICE_SPECIFIC_ERROR (1066) and this code, and the
// failure actions restart the service as after a crash.
inline constexpr uint32_t kExitLoopFailed = 1;
// (service-specific, code) for the way the loop ended: `loopEnd` is its error
// when it ended by itself, none after a Stop or Shutdown. Only an error other
// than errRestart is a failure.
std::pair<bool, uint32_t> serviceExitStatus(const Error& loopEnd);
// The last status the manager gets, carrying that exit status.
ServiceStatus stoppedStatus(std::pair<bool, uint32_t> exit);

}  // namespace gux
