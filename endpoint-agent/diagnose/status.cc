#include "diagnose/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scoped_handle.h"
#include "base/text.h"
#include "base/url.h"
#include "base/wire.h"

namespace gux {
namespace {

// The log can be long: only its end is read.
constexpr int64_t kLogTailBytes = 64 * 1024;
constexpr size_t kLabelWidth = 16;

std::string line(std::string_view label, std::string_view value) {
  std::string out(label);
  out += ':';
  out.append(out.size() < kLabelWidth ? kLabelWidth - out.size() : 1, ' ');
  // Some values are the portal's (the device id): none may start a line of its own.
  out += log::escapeControls(value);
  out += '\n';
  return out;
}

std::string unknown(const Error& err) {
  return "unknown (" + err.message() + ")";
}

std::string serviceText(const Result<ServiceState>& service) {
  if (!service.ok()) return unknown(service.err);
  if (!service.value.Installed) return std::string("not installed (") + kServiceName + ")";
  return serviceStateName(service.value.State) + " (" + kServiceName + ")";
}

std::string versionText(const StatusFacts& f) {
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

// Protection and authorization, then what the removal gate answers for them
// while a managed product is still installed (the gate's inventory is not taken).
std::string protectionText(const Result<RemovalPolicy>& removal) {
  if (!removal.ok()) return unknown(removal.err) + ", read as off";
  return std::string(removal.value.Protection ? "on" : "off") + ", removal " +
         (removal.value.Authorized ? "authorized" : "not authorized") + " in the portal";
}

std::string uninstallText(const Result<RemovalPolicy>& removal) {
  RemovalDecision d = removalAllowed(removal.ok() ? removal.value : RemovalPolicy{}, true);
  if (d.Allowed) return "allowed (" + d.Reason + ")";
  return "refused while Gux-managed protection remains";
}

std::string trayText(const Result<TrayState>& tray) {
  if (!tray.ok()) return unknown(tray.err);
  std::string out = tray.value.TrayVisible ? "shown" : "hidden";
  if (!tray.value.Version.empty()) out += " (written by " + tray.value.Version + ")";
  return out;
}

std::string logTailText(const Result<std::vector<std::string>>& tail) {
  if (!tail.ok()) return line("last log lines", unknown(tail.err));
  if (tail.value.empty()) return line("last log lines", "none");
  std::string out = "last log lines:\n";
  for (const std::string& l : tail.value) out += "  " + log::escapeControls(l) + "\n";
  return out;
}

// The error for a record that cannot be read: missing, or the read's own error.
Error unreadable(const std::string& path, const Error& readErr) {
  if (!pathExists(path)) return Error::make(baseName(path) + " missing");
  return wrap(baseName(path) + " unreadable", readErr);
}

// Reads and decodes one record. A decoding error is not shown as it is: the
// parser's text may quote the file, and the file may hold a secret.
template <typename R>
Result<R> readRecord(const std::string& path) {
  auto data = readFile(path);
  if (!data.ok()) return unreadable(path, data.err);
  R record;
  if (wire::decode(data.value, record)) {
    return Error::make(baseName(path) + " is not a valid record");
  }
  return record;
}

Result<std::string> readInstalledVersion(const std::string& exe) {
  if (!pathExists(exe)) return Error::make(baseName(exe) + " missing");
  // The installed copy says itself which build it is, as it tells the portal.
  auto out = runProgram(exe, {"version"});
  if (!out.ok()) return wrap("run " + exe + " version", out.err);
  return versionFromOutput(out.value);
}

Result<std::vector<std::string>> readLogTail(const std::string& path) {
  ScopedFile f(openStdioFile(path, "rb"));
  if (!f.isValid()) return unreadable(path, errnoError("open " + path, errno));
  bool cut = openFileSize(f.get()) > kLogTailBytes;
  if (cut && std::fseek(f.get(), -static_cast<long>(kLogTailBytes), SEEK_END) != 0) {
    return Error::make(baseName(path) + " unreadable");
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  if (cut) text.erase(0, std::min(text.size(), text.find('\n') + 1));  // a partial first line
  return lastLines(text, kStatusLogLines);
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

std::vector<std::string> lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string l(text.substr(start, end - start));
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    start = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

Result<std::string> versionFromOutput(std::string_view output) {
  std::string_view v = trimSpace(output);
  bool plausible = !v.empty() && v.size() <= 32 &&
                   v.find_first_not_of(
                       "0123456789abcdefghijklmnopqrstuvwxyz"
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") == std::string_view::npos;
  if (!plausible) return Error::make("no version in its output");
  return std::string(v);
}

std::string statusReport(const StatusFacts& f) {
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

int statusExitCode(const StatusFacts& f) {
  bool running =
      f.service.ok() && f.service.value.Installed && f.service.value.State == kServiceRunning;
  return running ? 0 : kStatusNotRunning;
}

StatusFacts gatherStatus(const std::string& dir) {
  StatusFacts f;
  f.service = queryServiceState();
  f.dataDir = dir;
  f.installedExe = joinPath(dir, kInstalledExe);
  f.installedVersion = readInstalledVersion(f.installedExe);
  auto cfg = readRecord<Config>(configPath(dir));
  f.portal = cfg.ok() ? Result<std::string>(cfg.value.Portal) : Result<std::string>(cfg.err);
  auto st = readRecord<State>(statePathIn(dir));
  f.deviceId = st.ok() ? Result<std::string>(st.value.DeviceID) : Result<std::string>(st.err);
  f.removal = readRecord<RemovalPolicy>(removalPolicyPath(dir));
  f.tray = readRecord<TrayState>(joinPath(dir, kTrayFile));
  f.logPath = joinPath(dir, kLogFile);
  f.logTail = readLogTail(f.logPath);
  return f;
}

}  // namespace gux
