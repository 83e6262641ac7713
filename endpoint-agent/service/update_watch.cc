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
#include "service/service.h"

namespace gux {
namespace {

// The longest limit the hidden command takes: a day.
constexpr int64_t kMaxLimitSec = 24 * 3600;

bool sameUpdate(const PendingUpdate& a, const PendingUpdate& b) {
  return a.Version == b.Version && a.Sha256 == b.Sha256 && a.PreviousVersion == b.PreviousVersion;
}

// The update watched is still pending: its record is there and names it.
// Another record is another update's, which a watcher of its own looks after.
bool stillPending(const std::string& dir, const PendingUpdate& watched) {
  auto now = loadPendingUpdate(dir);
  return now && sameUpdate(*now, watched);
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
                         const ServiceControl& service, std::chrono::milliseconds poll) {
  auto pending = loadPendingUpdate(dir);
  if (!pending || pending->RollingBack) return WatchOutcome::kNothingPending;
  // A steady clock: a change of the wall clock neither ends nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!stillPending(dir, *pending)) return WatchOutcome::kConfirmed;
    std::this_thread::sleep_for(poll);
  }
  if (!stillPending(dir, *pending)) return WatchOutcome::kConfirmed;
  return rollBackUpdate(dir, *pending, limit, service);
}

WatchOutcome rollBackUpdate(const std::string& dir, PendingUpdate pending,
                            std::chrono::seconds limit, const ServiceControl& service) {
  // From here on the new build no longer confirms, and its Stop does not restart it.
  pending.RollingBack = true;
  if (Error err = savePendingUpdate(dir, pending)) {
    log::info("update: roll-back: " + err.message());
  }
  if (Error err = service.stop()) log::info("update: roll-back: stop: " + err.message());
  if (Error err = restorePreviousBuild(dir)) {
    // The new build runs on; the next offer starts over.
    ignoreError(removeFile(joinPath(dir, kPendingUpdateFile)), "a stale record only waits");
    std::string text = "update: roll-back of " + pending.Version + " failed: " + err.message();
    log::info(text);
    reportEvent(EventId::kUpdateRolledBack, text);
    if (Error started = service.start()) log::info("update: start: " + started.message());
    return WatchOutcome::kRollBackFailed;
  }
  if (Error err = saveRejectedUpdate(dir, RejectedUpdate{pending.Version, pending.Sha256})) {
    log::info("update: roll-back: " + err.message());
  }
  ignoreError(removeFile(joinPath(dir, kPendingUpdateFile)), "the previous build runs again");
  std::string text = "update: rolled back to " + pending.PreviousVersion + ": " + pending.Version +
                     " did not check in within " + durationText(limit);
  log::info(text);
  reportEvent(EventId::kUpdateRolledBack, text);
  if (Error err = service.start()) log::info("update: roll-back: start: " + err.message());
  return WatchOutcome::kRolledBack;
}

bool rollBackUnderway() {
  auto pending = loadPendingUpdate(dataDir());
  return pending && pending->RollingBack;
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
  watchUpdate(dataDir(), std::chrono::seconds(sec), systemServiceControl());
  return 0;
}

}  // namespace gux
