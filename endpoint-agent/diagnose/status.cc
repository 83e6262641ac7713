/*
 * Builds the text of the status command from AgentFacts. statusReport asks one formatter per fact
 * for its value and passes each value through line, which pads the label and escapes control
 * characters; the log tail is appended last as its own block. A fact that could not be read shows
 * as "unknown (reason)" and does not stop the report. The portal is shown only as its origin.
 * statusExitCode looks at the service fact alone.
 */
#include "diagnose/status.h"

#include "base/log.h"
#include "base/url.h"

namespace gux {
namespace {

constexpr size_t kLabelWidth = 16;

std::string line(std::string_view label, std::string_view value) {
  std::string out(label);
  out += ':';
  // The label and its colon are padded to 16 columns. "service:" has 8 characters and gets 8
  // spaces; "data directory:" has 15 and gets 1; "installed build:" has 16, which is not below the
  // width, so it gets exactly 1.
  out.append(out.size() < kLabelWidth ? kLabelWidth - out.size() : 1, ' ');
  // Some values are the portal's (the device id): none may start a line of its own.
  out += log::escapeControls(value);
  out += '\n';
  return out;
}

// The shared wording for every fact that failed, keeping the error's own message.
std::string unknown(const Error& err) {
  return "unknown (" + err.message() + ")";
}

std::string serviceText(const Result<ServiceState>& service) {
  if (!service.ok()) return unknown(service.err);
  if (!service.value.Installed) return std::string("not installed (") + kServiceName + ")";
  return serviceStateName(service.value.State) + " (" + kServiceName + ")";
}

std::string versionText(const AgentFacts& f) {
  if (!f.installedVersion.ok()) return unknown(f.installedVersion.err);
  return f.installedVersion.value + " (" + f.installedExe + ")";
}

std::string portalText(const Result<std::string>& portal) {
  if (!portal.ok()) return unknown(portal.err);
  std::string origin = portalOrigin(portal.value);
  // Anything else might carry user information: it is not shown.
  return origin.empty() ? "not an http(s) URL" : origin;
}

std::string deviceText(const Result<std::string>& id) {
  if (!id.ok()) return unknown(id.err);
  return id.value.empty() ? "not enrolled yet" : id.value;
}

}  // namespace

std::string protectionText(const Result<RemovalPolicy>& removal) {
  // An unreadable policy says so and adds that it counts as off. This matches uninstallText, which
  // judges such a policy as a default RemovalPolicy.
  if (!removal.ok()) return unknown(removal.err) + ", read as off";
  return std::string(removal.value.Protection ? "on" : "off") + ", removal " +
         (removal.value.Authorized ? "authorized" : "not authorized") + " in the portal";
}

std::string uninstallText(const Result<RemovalPolicy>& removal) {
  // When the policy cannot be read, the gate is asked about a default-constructed RemovalPolicy
  // rather than being skipped.
  RemovalDecision d = removalAllowed(removal.ok() ? removal.value : RemovalPolicy{}, true);
  if (d.Allowed) return "allowed (" + d.Reason + ")";
  // A refusal prints this fixed text, not the gate's Reason.
  return "refused while Gux-managed protection remains";
}

namespace {

std::string trayText(const Result<TrayState>& tray) {
  if (!tray.ok()) return unknown(tray.err);
  std::string out = tray.value.TrayVisible ? "shown" : "hidden";
  // The writer's version is added only when the tray state carries one.
  if (!tray.value.Version.empty()) out += " (written by " + tray.value.Version + ")";
  return out;
}

// Unlike the other facts, the tail is a block: a header line, then each entry indented two spaces
// and escaped. A failed read or an empty tail collapses to one ordinary padded line.
std::string logTailText(const Result<std::vector<std::string>>& tail) {
  if (!tail.ok()) return line("last log lines", unknown(tail.err));
  if (tail.value.empty()) return line("last log lines", "none");
  std::string out = "last log lines:\n";
  for (const std::string& l : tail.value) out += "  " + log::escapeControls(l) + "\n";
  return out;
}

}  // namespace

std::string serviceStateName(uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "start pending";
    case 3:
      return "stop pending";
    case 4:
      return "running";
    case 5:
      return "continue pending";
    case 6:
      return "pause pending";
    case 7:
      return "paused";
    default:
      // States outside 1 to 7 show their number instead of a name.
      return "in state " + std::to_string(state);
  }
}

std::string portalOrigin(std::string_view url) {
  std::string origin = urlOrigin(url);
  for (std::string_view defaultPort : {"https://:443", "http://:80"}) {
    std::string_view scheme = defaultPort.substr(0, defaultPort.find(':') + 3);
    std::string_view port = defaultPort.substr(scheme.size());
    if (origin.starts_with(scheme) && origin.ends_with(port)) {
      origin.resize(origin.size() - port.size());
    }
  }
  return origin;
}

std::string statusReport(const AgentFacts& f) {
  std::string out;
  out += line("service", serviceText(f.service));
  out += line("installed build", versionText(f));
  out += line("portal", portalText(f.portal));
  out += line("device id", deviceText(f.deviceId));
  out += line("protection", protectionText(f.removal));
  out += line("uninstall", uninstallText(f.removal));
  out += line("tray", trayText(f.tray));
  out += line("data directory", f.dataDir);
  out += line("log", f.logPath);
  out += logTailText(f.logTail);
  return out;
}

int statusExitCode(const AgentFacts& f) {
  // Only an installed service whose state is kServiceRunning yields 0; a service that cannot be
  // queried counts as not running.
  bool running =
      f.service.ok() && f.service.value.Installed && f.service.value.State == kServiceRunning;
  return running ? 0 : kStatusNotRunning;
}

}  // namespace gux
