// The GuxAgent service as the service manager keeps it: a small interface the
// installation, the upgrade, the removal and the roll-back watcher drive in
// their own order (install.cc, uninstall.cc, update_watch.cc), one Windows
// implementation of it, and stand-ins in tests. Also the least-access
// questions any user may ask: is the service there, and is it running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "service/registration.h"
#include "service/win32_codes.h"

namespace gux {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Whether the service is registered; an error when the manager cannot tell.
  virtual Result<bool> exists() = 0;
  // Registers it to start at boot as LocalSystem, running `commandLine`, with
  // its description and recovery actions (registration.h).
  virtual Error create(const std::string& commandLine) = 0;
  // Starts it; one running already counts as started.
  virtual Error start() = 0;
  // Asks it to stop and waits up to `limit` until it reports stopped. One not
  // running is stopped already.
  virtual Error stop(std::chrono::seconds limit) = 0;
  // Ends the service's process: a build that hangs instead of stopping.
  virtual Error endProcess() = 0;
  // Keeps the manager from starting it again.
  virtual Error disable() = 0;
  // Deletes the registration; the manager forgets it once it has stopped.
  virtual Error remove() = 0;
};

// What each use of the service manager opens it and the service with: the
// least that does the job, so a standard user can ask whether the service is
// there (or how it runs) without elevating. Connect and query status are
// granted to every interactive user by the manager's and a service's default
// security; the roll-back watcher stops and starts it; installing and
// removing take full access, which only an administrator has.
enum class ServiceUse { kPresence, kStatus, kConfig, kControl, kInstall, kRemove };
struct ServiceAccess {
  uint32_t Manager = 0;
  uint32_t Service = 0;
  bool operator==(const ServiceAccess&) const = default;
};
constexpr ServiceAccess serviceAccess(ServiceUse use) {
  switch (use) {
    case ServiceUse::kPresence:
    case ServiceUse::kStatus:
      return {kScManagerConnect, kServiceQueryStatus};
    case ServiceUse::kConfig:
      return {kScManagerConnect, kServiceQueryConfig};
    case ServiceUse::kControl:
      return {kScManagerConnect, kServiceQueryStatus | kServiceStart | kServiceStop};
    case ServiceUse::kInstall:
    case ServiceUse::kRemove:
      break;
  }
  return {kScManagerAllAccess, kServiceAllAccess};
}

// The GuxAgent service through the system's service manager, opened with the
// access of `use`; on POSIX every call fails.
std::unique_ptr<ServiceManager> systemServiceManager(ServiceUse use);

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
// How the GuxAgent service is registered, as the manager reads it back.
struct ServiceConfig {
  uint32_t StartType = 0;   // kServiceAutoStart, ...
  std::string Account;      // "LocalSystem" as created
  std::string CommandLine;  // the binary path with its arguments
  Result<RecoveryActions> Recovery;
  Result<bool> RecoveryOnExitCode;  // the failure-actions flag
};
// Asked with query-config access, which the service's default security grants
// interactive users; an error when the service cannot be opened or read.
Result<ServiceConfig> queryServiceConfig();
// Whether the GuxAgent service is registered; an error when the manager cannot tell.
Result<bool> serviceRegistered();

}  // namespace gux
