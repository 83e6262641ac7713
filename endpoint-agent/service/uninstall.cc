// The order of a removal.
#include "service/uninstall.h"

#include <chrono>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/version.h"
#include "records/config.h"
#include "service/handler.h"
#include "service/registration.h"
#include "service/tray_control.h"

namespace gux {
namespace {

// How long a removal waits for the service to stop before it deletes it.
constexpr std::chrono::seconds kRemovalStopLimit{20};

}  // namespace

Error uninstallWith(ServiceManager& manager, const std::string& dir) {
  log::info(std::string("uninstall: begin (v") + kVersion + ")");
  removeTrayAutostart();
  writeTrayState(dir, TrayState{false, kVersion});
  killTrayProcesses();
  // From here on a Stop reaching the service does not schedule its restart.
  ignoreError(
      writeFileAtomic(joinPath(dir, kAllowUninstallFile), "1", dataFileMode(kAllowUninstallFile)),
      "the service is disabled before it is stopped as well");
  if (Error err = manager.disable()) log::info("uninstall: " + err.message());

  auto there = manager.exists();
  if (!there.ok()) {
    log::info("uninstall: " + there.err.message());
    return there.err;
  }
  if (!there.value) {
    log::info("uninstall: service not installed");
    return Error::make("service not installed");
  }
  Error stopped = manager.stop(kRemovalStopLimit);
  if (stopped) log::info("uninstall: " + stopped.message());
  log::info(std::string("uninstall: stopped=") + (stopped ? "false" : "true"));
  Error deleted = manager.remove();
  if (deleted) {
    log::info("uninstall: Delete: " + deleted.message());
  } else {
    log::info("uninstall: service deleted");
    removeUninstallEntry();
    removeEventSource();
  }
  removeDataFiles(dir, OnRemoval::kWithService);
  log::info("uninstall: done");
  return deleted;
}

Error uninstallService() {
  setupServiceLog();
  auto manager = systemServiceManager(ServiceUse::kRemove);
  return uninstallWith(*manager, dataDir());
}

bool uninstallAllowed() {
  return pathExists(joinPath(dataDir(), kAllowUninstallFile));
}

void removeLeftovers() {
  removeDataFiles(dataDir(), OnRemoval::kLeftover);
  removeTrayAutostart();
  removeUninstallEntry();
  removeEventSource();
}

}  // namespace gux
