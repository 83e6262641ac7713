// The `status` command: what an administrator at the console may know about
// this machine's agent, never a secret (token, bypass, device credential).
#pragma once

#include <string>
#include <string_view>

#include "diagnose/facts.h"

namespace gux {

// The exit status of `status` when the service is not running.
inline constexpr int kStatusNotRunning = 3;

// The report: one "name: value" line per fact, then the log's last lines.
std::string statusReport(const AgentFacts& facts);
// 0 when the service runs, kStatusNotRunning otherwise.
int statusExitCode(const AgentFacts& facts);

// "running", "stopped", "start pending", ... for a service manager state.
std::string serviceStateName(uint32_t state);
// scheme://host[:port] of a portal URL, the port left out when it is the
// scheme's default; empty when the URL is not absolute http(s).
std::string portalOrigin(std::string_view url);
// The portal's protection and authorization as removal.json holds them.
std::string protectionText(const Result<RemovalPolicy>& removal);
// What the removal gate answers for them while a managed product is still
// installed (the gate's inventory is not taken).
std::string uninstallText(const Result<RemovalPolicy>& removal);

}  // namespace gux
