/*
 * Turns facts read beforehand into one verdict per check, and renders those checks as text, as
 * JSON or as an exit code. examine gathers the agent's and the machine's facts and probes the way
 * to the portal only when its URL has an origin. It then hands everything to doctorChecks, whose
 * order is the report's order. A fact that cannot be read becomes a warning without administrator
 * rights and a failure with them. Checks that need a registered service only warn when the service
 * is missing, so serviceCheck alone fails for it. serviceConfigText and proxyText show some of the
 * same facts whole for people.
 */
#include "diagnose/doctor.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/host.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "diagnose/doctor_network.h"
#include "diagnose/status.h"
#include "jobs/install.h"
#include "service/registration.h"

namespace gux {
namespace {

// Shorter names are padded to this width so the reasons line up, and a longer one gets a single
// space: "service" (7) gets 11 spaces, "removal protection" (18) gets 1.
constexpr size_t kNameWidth = 18;

// A fact that could not be read: without administrator rights that is no
// finding, only a check left undone; with them, something is wrong.
Check unreadableFact(std::string name, const Error& err, bool elevated) {
  if (!elevated) return warn(std::move(name), err.message() + ": administrator rights are needed");
  return fail(std::move(name), err.message());
}

// A check that depends on the service being registered says so instead of
// failing a second time.
std::optional<Check> serviceMissing(const std::string& name, const Result<ServiceState>& service) {
  // Only a service that was read and found unregistered skips the check. A failed service read
  // falls through, so the check still judges its own fact while serviceCheck reports the read
  // failure.
  if (service.ok() && !service.value.Installed) return warn(name, "not checked: no service");
  return std::nullopt;
}

bool samePathText(std::string_view a, std::string_view b) {
  return equalFoldAscii(a, b);  // Windows paths: case does not matter
}

// Well-known accounts that may hold write access to the data directory.
bool isAdministrative(std::string_view sid) {
  return sid == "S-1-5-18" ||      // SYSTEM
         sid == "S-1-5-32-544" ||  // Administrators
         sid ==
             "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // TrustedInstaller
}

// An unknown SID comes back as its own text, so the report still identifies the account, only not
// by name.
std::string accountName(std::string_view sid) {
  static const struct {
    const char* sid;
    const char* name;
  } names[] = {{"S-1-5-18", "SYSTEM"},          {"S-1-5-32-544", "Administrators"},
               {"S-1-1-0", "Everyone"},         {"S-1-5-11", "Authenticated Users"},
               {"S-1-5-32-545", "Users"},       {"S-1-5-4", "Interactive"},
               {"S-1-5-32-547", "Power Users"}, {"S-1-3-0", "Creator Owner"}};
  for (const auto& n : names) {
    if (sid == n.sid) return n.name;
  }
  return std::string(sid);
}

// Rights that change a folder or what is in it: write, append, extended
// attributes, delete a child, attributes, delete, change the list or the
// owner, and the generic write and all.
constexpr uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 |
                                  0x00010000 | 0x00040000 | 0x00080000 | 0x40000000 | 0x10000000;

// Divides by 2^30 and keeps one decimal, e.g. 5368709120 bytes gives "5.0 GiB".
std::string gib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", double(bytes) / double(uint64_t(1) << 30));
  return buf;
}

}  // namespace

Check installedBuildCheck(const AgentFacts& a) {
  const std::string name = "installed build";
  if (!a.installedVersion.ok()) return fail(name, a.installedVersion.err.message());
  return pass(name, a.installedVersion.value + " (" + a.installedExe + ")");
}

Check signatureCheck(const std::optional<SignatureCheck>& sig, const std::string& signerPin) {
  const std::string name = "signature";
  if (!sig) return warn(name, "not checked: no installed executable");
  const bool pinned = !signerPin.empty();
  // A valid signature from another signer fails only when a pin is set; without a pin, any valid
  // signer passes.
  if (sig->valid && pinned && sig->thumbprint != signerPin) {
    return fail(name, "signed by " + sig->thumbprint + ", not by the update signer " + signerPin);
  }
  if (sig->valid) {
    return pass(name, "valid, signer " + sig->thumbprint + (pinned ? " (the update signer)" : ""));
  }
  // An invalid signature with no problem text gets a generic reason.
  std::string why = sig->problem.empty() ? "not validly signed" : sig->problem;
  // A pinned build only takes updates from its signer: an installed copy
  // without that signature is not the vendor's build.
  if (pinned) return fail(name, why + "; this build requires the signer " + signerPin);
  return warn(name, why);
}

Check serviceCheck(const Result<ServiceState>& service) {
  const std::string name = "service";
  if (!service.ok()) return fail(name, service.err.message());
  if (!service.value.Installed) return fail(name, std::string(kServiceName) + " is not registered");
  // A registered service in any state other than running fails, with its state named by
  // serviceStateName.
  if (service.value.State != kServiceRunning) {
    return fail(name, std::string(kServiceName) + " is " + serviceStateName(service.value.State));
  }
  return pass(name, std::string(kServiceName) + " is running");
}

Check serviceConfigCheck(const Result<ServiceConfig>& config, const Result<ServiceState>& service,
                         const std::string& installedExe, bool elevated) {
  const std::string name = "service config";
  if (auto skipped = serviceMissing(name, service)) return *skipped;
  if (!config.ok()) return unreadableFact(name, config.err, elevated);
  const ServiceConfig& c = config.value;
  // Start type, account and command line are checked in this order, and the first mismatch is the
  // reason. The account and command line are compared without regard to ASCII case.
  if (c.StartType != kServiceAutoStart) {
    return fail(name, "start type " + std::to_string(c.StartType) + ", not automatic");
  }
  if (!equalFoldAscii(c.Account, "LocalSystem")) {
    // Values read back are passed through escapeControls, so control characters in them cannot
    // break the one-line reason.
    return fail(name, "runs as " + log::escapeControls(c.Account) + ", not LocalSystem");
  }
  if (!samePathText(c.CommandLine, serviceCommandLine(installedExe))) {
    return fail(name, "runs " + log::escapeControls(c.CommandLine) + ", not " +
                          serviceCommandLine(installedExe));
  }
  return pass(name, "automatic, LocalSystem, " + c.CommandLine);
}

Check recoveryCheck(const Result<ServiceConfig>& config, const Result<ServiceState>& service,
                    bool elevated) {
  const std::string name = "recovery";
  if (auto skipped = serviceMissing(name, service)) return *skipped;
  if (!config.ok()) return unreadableFact(name, config.err, elevated);
  const ServiceConfig& c = config.value;
  // Reading them back can fail where setting them worked: then they cannot be told.
  if (!c.Recovery.ok()) return warn(name, "cannot be read back: " + c.Recovery.err.message());
  const RecoveryActions want = recoveryActions();
  const RecoveryActions& got = c.Recovery.value;
  // This holds only with as many actions as installed, every one of them a restart; e.g. two
  // restarts where three are installed fail. The reset period must also match exactly, while the
  // actions' delays are not compared.
  bool restarts = got.Actions.size() == want.Actions.size();
  for (const RecoveryAction& a : got.Actions) restarts = restarts && a.Type == kScActionRestart;
  if (!restarts || got.ResetPeriodSec != want.ResetPeriodSec) {
    return fail(name, "the service is not restarted after each failure as installed");
  }
  // The flag is judged after the actions, so a wrong action list is the reason reported first.
  if (!c.RecoveryOnExitCode.ok()) {
    return warn(name,
                "failure-actions flag cannot be read back: " + c.RecoveryOnExitCode.err.message());
  }
  if (!c.RecoveryOnExitCode.value) {
    return fail(name, "the failure-actions flag is off: a stop with an error is not restarted");
  }
  return pass(name, "restart after every failure, failure-actions flag on");
}

// The first problem in this order is the reason: a link, a non-administrative owner, a missing
// list, an inherited list, then the first entry that allows another account any write right.
std::string accessProblem(const FileSecurity& s) {
  if (s.isLink) return "is a link";
  if (!isAdministrative(s.ownerSid)) return "owned by " + accountName(s.ownerSid);
  if (!s.hasList) return "has no access list: everyone may change it";
  if (!s.listProtected) return "inherits its access list from its parent";
  for (const AccessEntry& e : s.entries) {
    // Creator Owner's rights go to whoever creates a file, which takes write access already.
    if (!e.allow || isAdministrative(e.sid) || e.sid == "S-1-3-0") continue;
    // A single bit of kWriteRights in the mask is enough.
    if (e.mask & kWriteRights) return accountName(e.sid) + " may write to it";
  }
  return "";
}

Check dataDirCheck(const Result<FileSecurity>& security, bool elevated) {
  const std::string name = "data directory";
  if (!security.ok()) return unreadableFact(name, security.err, elevated);
  std::string problem = accessProblem(security.value);
  if (!problem.empty()) return fail(name, problem);
  return pass(name, "owned by " + accountName(security.value.ownerSid) +
                        ", protected access list, only administrators may write");
}

Check recordsCheck(const std::vector<RecordCheck>& records, bool elevated) {
  const std::string name = "records";
  std::string names;
  for (const RecordCheck& r : records) {
    // A missing record fails even without rights, while a present but unreadable record is an
    // unreadable fact. The first such record decides the verdict, and the rest are not looked at.
    if (!r.present) return fail(name, r.err.message());
    if (r.err) return unreadableFact(name, r.err, elevated);
    names += (names.empty() ? "" : ", ") + r.name;
  }
  return pass(name, names + " present and readable");
}

Check eventSourceCheck(const Result<std::string>& messageFile, const std::string& installedExe,
                       bool elevated) {
  const std::string name = "event log source";
  if (!messageFile.ok()) return unreadableFact(name, messageFile.err, elevated);
  // The registered message file must be the installed executable itself, compared without regard
  // to ASCII case.
  if (!samePathText(messageFile.value, installedExe)) {
    return fail(name,
                "points at " + log::escapeControls(messageFile.value) + ", not " + installedExe);
  }
  return pass(name, "registered, " + installedExe);
}

Check enrollmentCheck(const AgentFacts& a, bool elevated) {
  const std::string name = "enrollment";
  if (!a.deviceId.ok()) return unreadableFact(name, a.deviceId.err, elevated);
  if (!a.hasCredential.ok()) return unreadableFact(name, a.hasCredential.err, elevated);
  // Both facts must read before either is judged; an empty device id and a missing credential give
  // the same failure.
  if (a.deviceId.value.empty() || !a.hasCredential.value) {
    return fail(name, "not enrolled: no device id or credential yet");
  }
  return pass(name, "a device id and a credential are present");
}

Check webRuntimeCheck(const Result<std::string>& runtime) {
  const std::string name = "web runtime";
  if (!runtime.ok()) return warn(name, runtime.err.message() + ": notices use the native window");
  return pass(name, "WebView2 " + runtime.value);
}

Check sessionCheck(const Result<bool>& present) {
  const std::string name = "session";
  if (!present.ok()) return warn(name, present.err.message());
  if (!present.value) return warn(name, "no one is logged on: the tray waits for a session");
  return pass(name, "an interactive session is present");
}

Check removalCheck(const Result<RemovalPolicy>& removal, bool elevated) {
  const std::string name = "removal protection";
  if (!removal.ok()) return unreadableFact(name, removal.err, elevated);
  // Only an unreadable policy can fall short; any policy that reads is a pass that states its
  // protection and uninstall text.
  return pass(name, protectionText(removal) + "; uninstall " + uninstallText(removal));
}

Check diskCheck(const Result<uint64_t>& freeBytes) {
  const std::string name = "disk";
  if (!freeBytes.ok()) return warn(name, freeBytes.err.message());
  // Less free space than kInstallerDiskReserve is a warning, not a failure, and both amounts are
  // shown in GiB.
  if (freeBytes.value < kInstallerDiskReserve) {
    return warn(name, gib(freeBytes.value) + " free: installer jobs keep " +
                          gib(kInstallerDiskReserve) + " free");
  }
  return pass(name, gib(freeBytes.value) + " free");
}

Check windowsCheck(const std::string& version) {
  // Always a pass; an empty version reads "version unknown".
  return pass("windows", version.empty() ? "version unknown" : log::escapeControls(version));
}

std::vector<Check> portalChecks(const Result<std::string>& portal,
                                const std::optional<PortalPathFacts>& path, bool elevated) {
  // An unreadable portal gives a single check named "portal". A portal that reads but has no path
  // facts fails as not an http(s) URL; examine leaves path empty when portalOrigin finds no
  // origin.
  if (!portal.ok())
    return {unreadableFact("portal", wrap("no portal to check", portal.err), elevated)};
  if (!path) return {fail("portal", "not an http(s) URL")};
  return networkChecks(*path);
}

std::vector<Check> doctorChecks(const AgentFacts& a, const MachineFacts& m,
                                const std::optional<PortalPathFacts>& path) {
  // This list fixes the report's order: the local checks first, then the portal's, then the rest
  // below.
  std::vector<Check> checks = {
      installedBuildCheck(a),
      signatureCheck(m.signature, m.signerPin),
      serviceCheck(a.service),
      serviceConfigCheck(m.serviceConfig, a.service, a.installedExe, m.elevated),
      recoveryCheck(m.serviceConfig, a.service, m.elevated),
      dataDirCheck(m.dataDirSecurity, m.elevated),
      recordsCheck(m.records, m.elevated),
      eventSourceCheck(m.eventSourceFile, a.installedExe, m.elevated),
  };
  for (Check& c : portalChecks(a.portal, path, m.elevated)) checks.push_back(std::move(c));
  // Each Check is taken by value because an initializer list's elements are const; the copy can
  // then be moved into checks.
  for (Check c : {enrollmentCheck(a, m.elevated), webRuntimeCheck(m.webRuntime),
                  sessionCheck(m.interactiveSession), removalCheck(a.removal, m.elevated),
                  diskCheck(m.freeBytes), windowsCheck(m.windowsVersion)}) {
    checks.push_back(std::move(c));
  }
  return checks;
}

Examination examine(const std::string& dir) {
  Examination e;
  e.agent = gatherAgentFacts(dir);
  e.machine = gatherMachineFacts(dir);
  // The probe runs only when the portal reads and has an origin. Otherwise path stays empty, and
  // portalChecks tells an unreadable portal from a non-URL one.
  if (e.agent.portal.ok() && !portalOrigin(e.agent.portal.value).empty()) {
    e.path = probePortalPath(e.agent.portal.value);
  }
  e.checks = doctorChecks(e.agent, e.machine, e.path);
  return e;
}

// Stops at an unreadable service, an unregistered one or an unreadable configuration, so each
// later line appears only when what it depends on was read.
std::string serviceConfigText(const Result<ServiceState>& service,
                              const Result<ServiceConfig>& config) {
  std::string out = "service: " + std::string(kServiceName) + "\n";
  if (!service.ok()) return out + "state: unknown (" + service.err.message() + ")\n";
  if (!service.value.Installed) return out + "state: not registered\n";
  out += "state: " + serviceStateName(service.value.State) + "\n";
  if (!config.ok()) return out + "configuration: unreadable (" + config.err.message() + ")\n";
  const ServiceConfig& c = config.value;
  // Start type and action types are shown as their numbers; only the automatic start type is also
  // named.
  out += "start type: " + std::to_string(c.StartType) +
         (c.StartType == kServiceAutoStart ? " (automatic)" : "") + "\n";
  out += "account: " + log::escapeControls(c.Account) + "\n";
  out += "command line: " + log::escapeControls(c.CommandLine) + "\n";
  if (!c.Recovery.ok()) {
    out += "recovery: unreadable (" + c.Recovery.err.message() + ")\n";
  } else {
    out += "recovery: reset after " + std::to_string(c.Recovery.value.ResetPeriodSec) + " s;";
    for (const RecoveryAction& a : c.Recovery.value.Actions) {
      out += " type " + std::to_string(a.Type) + " after " + std::to_string(a.DelayMs) + " ms;";
    }
    out += "\n";
  }
  if (!c.RecoveryOnExitCode.ok()) {
    out += "failure-actions flag: unreadable (" + c.RecoveryOnExitCode.err.message() + ")\n";
  } else {
    out +=
        std::string("failure-actions flag: ") + (c.RecoveryOnExitCode.value ? "on" : "off") + "\n";
  }
  return out;
}

std::string proxyText(const std::optional<PortalPathFacts>& path) {
  if (!path) return "no portal URL: the proxy for it was not looked up\n";
  const ProxyFacts& p = path->proxy;
  // Indexed by the value of the kind, so this array's order must follow that enum's order.
  static const char* const kinds[] = {"none", "static", "automatic"};
  std::string out = "for: " + path->url + "\n";
  out += std::string("kind: ") + kinds[static_cast<int>(p.kind)] + "\n";
  out +=
      "proxy: " + (p.proxy.empty() ? std::string("direct") : log::escapeControls(p.proxy)) + "\n";
  // The source line appears only when a source is known, and the automatic-configuration line only
  // when looking it up failed.
  if (!p.source.empty()) out += "source: " + log::escapeControls(p.source) + "\n";
  if (p.err) out += "automatic configuration: " + p.err.message() + "\n";
  return out;
}

std::string doctorText(const std::vector<Check>& checks) {
  std::string out;
  // The counts are tallied in the same pass as the lines and printed after them.
  int failed = 0, warnings = 0;
  for (const Check& c : checks) {
    failed += c.verdict == Verdict::kFail;
    warnings += c.verdict == Verdict::kWarn;
    std::string n = c.name;
    n.append(n.size() < kNameWidth ? kNameWidth - n.size() : 1, ' ');
    // Every reason is escaped here again, since reasons may carry text read from the system.
    out += std::string(verdictName(c.verdict)) + "  " + n + log::escapeControls(c.reason) + "\n";
  }
  out += std::to_string(failed) + " failed, " + std::to_string(warnings) + " warnings\n";
  return out;
}

std::string doctorJson(const std::vector<Check>& checks, bool elevated) {
  nlohmann::json list = nlohmann::json::array();
  int failed = 0, warnings = 0;
  for (const Check& c : checks) {
    failed += c.verdict == Verdict::kFail;
    warnings += c.verdict == Verdict::kWarn;
    // Reasons go into the JSON unescaped; JSON string escaping keeps control characters from
    // breaking the document.
    list.push_back({{"name", c.name}, {"result", verdictName(c.verdict)}, {"reason", c.reason}});
  }
  nlohmann::json doc = {{"agentVersion", kVersion}, {"computer", hostName()},
                        {"elevated", elevated},     {"checks", list},
                        {"failed", failed},         {"warnings", warnings}};
  // Text from outside that is not UTF-8 is replaced, not a reason to print nothing.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Warnings never change the exit code; a single failure makes it 1.
int doctorExitCode(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (c.verdict == Verdict::kFail) return 1;
  }
  return 0;
}

}  // namespace gux
