// The agent loop, the host facts it enrolls with, and job dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/stop_signal.h"
#include "portal/client.h"
#include "records/config.h"

namespace gux {

// What the loop shares with the service it runs in. The service owns them and
// reads them from its handler task while the loop task writes them.
struct LoopFlags {
  // Uninstall protection as the portal last set it; read by the service on Stop.
  std::atomic<bool> currentProtection{false};
  // Set for good once the portal asked for removal: a rejected credential is
  // then not cleared to enroll again.
  std::atomic<bool> removing{false};
};

// "restart required to apply update", recognised by identity (Error::is).
extern const Error errRestart;

// The longest check-in interval honoured, so the wait can never overflow.
inline constexpr int64_t kMaxIntervalSec = 7 * 24 * 3600;

// Enrolls while there is no credential, then checks in once per interval.
// Returns success when stopped or after one cycle in once mode, errRestart
// after an applied self-update, or the enrollment error in once mode.
Error runLoop(const Config& cfg, const std::string& statePath, bool once, StopSignal* stop,
              LoopFlags& flags);
// The service's and the `run` command's entry: config.json from the data directory.
Error runFromConfigLoop(StopSignal* stop, LoopFlags& flags);

// agent_version, hostname and os_version for enrollment.
std::map<std::string, std::string> hostFacts();
// The system's version banner ("cmd /c ver"), or "windows/amd64".
std::string osVersion();

// Runs one job and posts its result; returns after the post has completed or failed.
void handleJob(Client& client, const std::string& credential, const Job& job, LoopFlags& flags);
// Starts a detached helper that waits a moment, then runs this executable's
// "__removeself" command; the agent itself goes on running.
void removeSelf();
// The helper's command line for the agent executable at exePath, naming ping
// in `systemDir`.
std::string selfRemovalCommandLine(const std::string& exePath, const std::string& systemDir);
// Posts a job's result; a failure is logged and dropped.
void report(Client& client, const std::string& credential, const std::string& jobID,
            const std::string& status, const wire::Document& result, const VendorList& vendors);

}  // namespace gux
