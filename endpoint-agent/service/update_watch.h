// The roll-back of a self-update whose new build does not check in. Before the
// service restarts onto the new build, the previous build starts a helper from
// its own file (gux-agent.old in the data directory) that waits for the new
// build's first good check-in, which removes the pending record; when the
// limit passes first, it stops the service, puts the previous build back,
// records the offer as rejected and starts the service again. The helper takes
// only the limit from its command line and acts only on the data directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/update_records.h"
#include "service/manager.h"

namespace gux {

// How long a new build has to check in.
inline constexpr std::chrono::seconds kUpdateCheckinLimit{600};
// The helper's hidden command: `__watchupdate SECONDS`.
inline constexpr char kWatchUpdateCommand[] = "__watchupdate";

// The helper's command line for the previous build's file.
std::string updateWatcherCommandLine(const std::string& oldExe, std::chrono::seconds limit);
// Starts the helper from gux-agent.old in the data directory, detached, when a
// pending record is there; nothing on POSIX, which has no service to restart.
void startUpdateWatcher(std::chrono::seconds limit = kUpdateCheckinLimit);

// How long the watcher waits for a build to stop before it ends its process.
inline constexpr std::chrono::seconds kRollBackStopLimit{30};

enum class WatchOutcome {
  kNothingPending,  // no pending record when the helper began
  kConfirmed,       // the new build checked in (or another update took over)
  kRolledBack,
  kRollBackFailed,  // the new build stays; the log says why
};

// Waits up to `limit` for the pending update in `dir` to be confirmed, looking
// every `poll`; then rolls it back (rollBackUpdate).
WatchOutcome watchUpdate(const std::string& dir, std::chrono::seconds limit,
                         ServiceManager& service,
                         std::chrono::milliseconds poll = std::chrono::seconds(1));
// Marks the record as rolling back, stops the service (ending its process when
// it hangs), puts gux-agent.old back in place of gux-agent.exe, records the
// offer as rejected, logs and reports the roll-back, and starts the service.
WatchOutcome rollBackUpdate(const std::string& dir, PendingUpdate pending,
                            std::chrono::seconds limit, ServiceManager& service);

// The hidden command: parses the limit, logs to agent.log and watches the data
// directory. Exit status 0, or 2 for a bad limit.
int runUpdateWatcher(std::string_view limitArg);

}  // namespace gux
