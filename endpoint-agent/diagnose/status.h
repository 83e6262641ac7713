// The `status` command: what an administrator at the console may know about
// this machine's agent, never a secret (token, bypass, device credential).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/removal.h"
#include "base/error.h"
#include "records/config.h"
#include "service/manager.h"
#include "service/registration.h"

namespace gux {

// How many of agent.log's last lines the report shows.
inline constexpr size_t kStatusLogLines = 10;
// The exit status of `status` when the service is not running.
inline constexpr int kStatusNotRunning = 3;

// Everything the report shows, gathered before it is written. A failed read
// keeps its error; the secrets of the records are never copied in.
struct StatusFacts {
  Result<ServiceState> service;
  std::string dataDir;
  std::string installedExe;
  Result<std::string> installedVersion;  // what the installed copy prints for `version`
  Result<std::string> portal;            // config.json's portal, as it is written there
  Result<std::string> deviceId;          // state.json's device id
  Result<RemovalPolicy> removal;
  Result<TrayState> tray;
  std::string logPath;
  Result<std::vector<std::string>> logTail;
};

// The report: one "name: value" line per fact, then the log's last lines.
std::string statusReport(const StatusFacts& facts);
// 0 when the service runs, kStatusNotRunning otherwise.
int statusExitCode(const StatusFacts& facts);

// "running", "stopped", "start pending", ... for a service manager state.
std::string serviceStateName(uint32_t state);
// scheme://host[:port] of a portal URL, the port left out when it is the
// scheme's default; empty when the URL is not absolute http(s).
std::string portalOrigin(std::string_view url);
// The last `n` lines of a text, without their line ends.
std::vector<std::string> lastLines(std::string_view text, size_t n);
// The installed copy's answer to `version`, taken as a version only when it
// looks like one.
Result<std::string> versionFromOutput(std::string_view output);

// Reads the facts of the data directory `dir` and asks the service manager.
StatusFacts gatherStatus(const std::string& dir);

}  // namespace gux
