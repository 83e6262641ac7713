// The roll-back helper's policy: waiting for the confirmation, the roll-back's
// order of steps, and its log line. The platform halves start the helper and
// control the service.
#include "service/update_watch.h"

#include <thread>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "records/config.h"
#include "service/handler.h"

namespace gux {
namespace {

// The longest limit the hidden command takes: a day.
constexpr int64_t kMaxLimitSec = 24 * 3600;

bool sameUpdate(const PendingUpdate& a, const PendingUpdate& b) {
  return a.Version == b.Version && a.Sha256 == b.Sha256 && a.PreviousVersion == b.PreviousVersion;
}

// The update watched is still pending: its record is there and names it.
// Another record is another update's, which a watcher of its own looks after.
bool stillPending(const UpdateRecords& records, const PendingUpdate& watched) {
  auto now = records.pending();
  return now && sameUpdate(*now, watched);
}

// Stops the service; a build that hangs instead of stopping has its process ended.
Error stopForRollBack(ServiceManager& service) {
  if (!service.stop(kRollBackStopLimit)) return {};
  return service.endProcess();
}

// Puts the previous build back at the service's path; the failed build is left
// as gux-agent.new, which the next update overwrites.
Error restorePreviousBuild(const std::string& dir) {
  const std::string exe = joinPath(dir, kInstalledExe);
  const std::string old = joinPath(dir, kOldBuildFile);
  const std::string failed = joinPath(dir, kNewBuildFile);
  if (!pathExists(old)) return Error::make("the previous build " + old + " is gone");
  if (Error err = renameFile(exe, failed)) return err;
  if (Error err = renameFile(old, exe)) {
    ignoreError(renameFile(failed, exe), "the rename's own failure is the one to report");
    return err;
  }
  ignoreError(removeFile(failed), "overwritten by the next update");
  return {};
}

}  // namespace

std::string updateWatcherCommandLine(const std::string& oldExe, std::chrono::seconds limit) {
  return windowsCommandLine(oldExe, {kWatchUpdateCommand, std::to_string(limit.count())});
}

WatchOutcome watchUpdate(const std::string& dir, std::chrono::seconds limit,
                         ServiceManager& service, std::chrono::milliseconds poll) {
  const UpdateRecords records(dir);
  auto pending = records.pending();
  if (!pending || pending->RollingBack) return WatchOutcome::kNothingPending;
  // A steady clock: a change of the wall clock neither ends nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!stillPending(records, *pending)) return WatchOutcome::kConfirmed;
    std::this_thread::sleep_for(poll);
  }
  if (!stillPending(records, *pending)) return WatchOutcome::kConfirmed;
  return rollBackUpdate(dir, *pending, limit, service);
}

WatchOutcome rollBackUpdate(const std::string& dir, PendingUpdate pending,
                            std::chrono::seconds limit, ServiceManager& service) {
  const UpdateRecords records(dir);
  // From here on the new build no longer confirms, and its Stop does not restart it.
  if (Error err = records.beginRollBack(pending)) {
    log::info("update: roll-back: " + err.message());
  }
  if (Error err = stopForRollBack(service)) {
    log::info("update: roll-back: stop: " + err.message());
  }
  if (Error err = restorePreviousBuild(dir)) {
    // The new build runs on; the next offer starts over.
    records.rollBackFailed();
    std::string text = "update: roll-back of " + pending.Version + " failed: " + err.message();
    log::info(text);
    reportEvent(EventId::kUpdateRolledBack, text);
    if (Error started = service.start()) log::info("update: start: " + started.message());
    return WatchOutcome::kRollBackFailed;
  }
  if (Error err = records.rolledBack(pending)) log::info("update: roll-back: " + err.message());
  std::string text = "update: rolled back to " + pending.PreviousVersion + ": " + pending.Version +
                     " did not check in within " + durationText(limit);
  log::info(text);
  reportEvent(EventId::kUpdateRolledBack, text);
  if (Error err = service.start()) log::info("update: roll-back: start: " + err.message());
  return WatchOutcome::kRolledBack;
}

int runUpdateWatcher(std::string_view limitArg) {
  int64_t sec = 0;
  bool digits = !limitArg.empty() && limitArg.size() <= 6 &&
                limitArg.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) sec = std::stoll(std::string(limitArg));
  if (sec < 1 || sec > kMaxLimitSec) {
    log::info(std::string("update: ") + kWatchUpdateCommand + " takes a limit of 1 to " +
              std::to_string(kMaxLimitSec) + " seconds");
    return 2;
  }
  setupServiceLog();
  auto service = systemServiceManager(ServiceUse::kControl);
  watchUpdate(dataDir(), std::chrono::seconds(sec), *service);
  return 0;
}

}  // namespace gux
