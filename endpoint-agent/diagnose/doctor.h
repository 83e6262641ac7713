// The `doctor` command: every check of what the agent needs on this PC, each
// judged from facts read beforehand, so the judging is plain functions. A
// check that cannot be made is a warning; run without administrator rights it
// says they are needed. Nothing is changed on the PC or on the portal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diagnose/check.h"
#include "diagnose/facts.h"
#include "portal/probe.h"

namespace gux {

// The checks of the local facts, one each, in the report's order.
Check installedBuildCheck(const AgentFacts& a);
Check signatureCheck(const std::optional<SignatureCheck>& signature, const std::string& signerPin);
Check serviceCheck(const Result<ServiceState>& service);
Check serviceConfigCheck(const Result<ServiceConfig>& config, const Result<ServiceState>& service,
                         const std::string& installedExe, bool elevated);
Check recoveryCheck(const Result<ServiceConfig>& config, const Result<ServiceState>& service,
                    bool elevated);
Check dataDirCheck(const Result<FileSecurity>& security, bool elevated);
Check recordsCheck(const std::vector<RecordCheck>& records, bool elevated);
Check eventSourceCheck(const Result<std::string>& messageFile, const std::string& installedExe,
                       bool elevated);
Check enrollmentCheck(const AgentFacts& a, bool elevated);
Check webRuntimeCheck(const Result<std::string>& runtime);
Check sessionCheck(const Result<bool>& present);
Check removalCheck(const Result<RemovalPolicy>& removal, bool elevated);
Check diskCheck(const Result<uint64_t>& freeBytes);
Check windowsCheck(const std::string& version);

// Why an access-list entry or owner makes a folder unsafe: "" when it is safe.
// Only SYSTEM, Administrators and TrustedInstaller may own or change it.
std::string accessProblem(const FileSecurity& security);

// The way to the portal: its checks when the portal is known, else one check
// saying why it is not.
std::vector<Check> portalChecks(const Result<std::string>& portal,
                                const std::optional<PortalPathFacts>& path, bool elevated);

// Every check, in the report's order.
std::vector<Check> doctorChecks(const AgentFacts& a, const MachineFacts& m,
                                const std::optional<PortalPathFacts>& path);

// Everything doctor read, and its checks: the facts stay for the support
// bundle, which shows some of them whole.
struct Examination {
  AgentFacts agent;
  MachineFacts machine;
  std::optional<PortalPathFacts> path;  // none when there is no portal URL to walk to
  std::vector<Check> checks;
};
// Reads the facts of the data directory `dir`, walks the way to its portal
// and judges it all.
Examination examine(const std::string& dir);

// The service's configuration as read back, and the proxy in effect, for people.
std::string serviceConfigText(const Result<ServiceState>& service,
                              const Result<ServiceConfig>& config);
std::string proxyText(const std::optional<PortalPathFacts>& path);

// One line per check ("PASS  service           running"), then the counts.
std::string doctorText(const std::vector<Check>& checks);
// The same as one JSON document, for scripts.
std::string doctorJson(const std::vector<Check>& checks, bool elevated);
// 0 when nothing failed, 1 otherwise.
int doctorExitCode(const std::vector<Check>& checks);

}  // namespace gux
