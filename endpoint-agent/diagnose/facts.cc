/*
 * Reads the agent's data directory, the installed copy and the service manager into the facts that
 * status and doctor report, changing nothing. Every read is separate and keeps its own Result, so
 * one missing or broken file never stops the others. Records go through readRecord, and field
 * carries a record's error into each value taken from it: an unreadable state.json gives deviceId
 * and hasCredential the same error.
 */
#include "diagnose/facts.h"

#include <cerrno>
#include <cstdio>

#include "agent/runner.h"
#include "base/event_log.h"
#include "base/fileio.h"
#include "base/host.h"
#include "base/process.h"
#include "base/scoped_handle.h"
#include "base/text.h"
#include "base/wire.h"
#include "desktop/webview.h"
#include "desktop/winui.h"
#include "jobs/signer_pin.h"

namespace gux {
namespace {

// The log can be long: only its end is read.
constexpr int64_t kLogTailBytes = 64 * 1024;

// The error for a record that cannot be read: missing, or the read's own error.
Error unreadable(const std::string& path, const Error& readErr) {
  // Existence is checked only after a read failed, to tell a missing file from one that could not
  // be read.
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

// One field of a record that may not have been read.
template <typename T, typename R, typename F>
Result<T> field(const Result<R>& record, F get) {
  if (!record.ok()) return record.err;
  return T(get(record.value));
}

Result<std::string> readInstalledVersion(const std::string& exe) {
  // A missing copy is reported without trying to run it.
  if (!pathExists(exe)) return Error::make(baseName(exe) + " missing");
  // The installed copy says itself which build it is, as it tells the portal.
  auto out = runProgram(exe, {"version"});
  if (!out.ok()) return wrap("run " + exe + " version", out.err);
  return versionFromOutput(out.value);
}

Result<std::vector<std::string>> readLogTail(const std::string& path) {
  ScopedFile f(openStdioFile(path, "rb"));
  if (!f.isValid()) return unreadable(path, errnoError("open " + path, errno));
  // Over 64 KiB, only the last 64 KiB is read, after a seek back from the end.
  bool cut = openFileSize(f.get()) > kLogTailBytes;
  if (cut && std::fseek(f.get(), -static_cast<long>(kLogTailBytes), SEEK_END) != 0) {
    return Error::make(baseName(path) + " unreadable");
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  // Drops everything up to the first newline; with no newline at all, find gives npos, npos + 1
  // wraps to 0, and the whole text is kept.
  if (cut) text.erase(0, std::min(text.size(), text.find('\n') + 1));  // a partial first line
  return lastLines(text, kLogTailLines);
}

// A record is checked as the type the agent reads it as.
Error checkRecord(const std::string& dir, const std::string& name) {
  const std::string path = joinPath(dir, name);
  // Compares with the same constants requiredRecords returns; any other name is read as a
  // RemovalPolicy.
  if (name == kConfigFile) return readRecord<Config>(path).err;
  if (name == kStateFile) return readRecord<State>(path).err;
  return readRecord<RemovalPolicy>(path).err;
}

Result<std::string> webRuntimeText() {
  auto rt = findWebRuntime();
  if (!rt.ok()) return rt.err;
  return rt.value.version + " in " + rt.value.folder;
}

}  // namespace

std::vector<std::string> requiredRecords() {
  return {kConfigFile, kStateFile, kRemovalFile};
}

std::vector<std::string> lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // The last line may have no newline, and then end is the text's size.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string l(text.substr(start, end - start));
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    // A trailing newline ends the loop rather than adding an empty line: "a\r\nb\n" gives "a" and
    // "b".
    start = end + 1;
  }
  // Keeps only the last n lines; with n = 0 the result is empty.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

Result<std::string> versionFromOutput(std::string_view output) {
  std::string_view v = trimSpace(output);
  // Trimmed output such as "1.4.2+abc" passes; output with a space, like "version 1.4", or longer
  // than 32 characters does not.
  bool plausible = !v.empty() && v.size() <= 32 &&
                   v.find_first_not_of(
                       "0123456789abcdefghijklmnopqrstuvwxyz"
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") == std::string_view::npos;
  if (!plausible) return Error::make("no version in its output");
  return std::string(v);
}

AgentFacts gatherAgentFacts(const std::string& dir) {
  AgentFacts f;
  f.service = queryServiceState();
  f.dataDir = dir;
  f.installedExe = joinPath(dir, kInstalledExe);
  f.installedVersion = readInstalledVersion(f.installedExe);
  auto cfg = readRecord<Config>(configPath(dir));
  f.portal = field<std::string>(cfg, [](const Config& c) { return c.Portal; });
  auto st = readRecord<State>(statePathIn(dir));
  f.deviceId = field<std::string>(st, [](const State& s) { return s.DeviceID; });
  f.hasCredential = field<bool>(st, [](const State& s) { return !s.Credential.empty(); });
  f.removal = readRecord<RemovalPolicy>(removalPolicyPath(dir));
  // The tray record is read here but is not one of requiredRecords, so doctor's record checks
  // leave it out.
  f.tray = readRecord<TrayState>(joinPath(dir, kTrayFile));
  f.logPath = joinPath(dir, kLogFile);
  f.logTail = readLogTail(f.logPath);
  return f;
}

MachineFacts gatherMachineFacts(const std::string& dir) {
  MachineFacts m;
  m.elevated = isElevated();
  const std::string exe = joinPath(dir, kInstalledExe);
  if (pathExists(exe)) m.signature = checkSignature(exe);
  m.signerPin = kUpdateSignerSha256;
  m.serviceConfig = queryServiceConfig();
  m.dataDirSecurity = readFileSecurity(dir);
  for (const std::string& name : requiredRecords()) {
    // Presence and the read error are kept apart: a missing file has present false and the
    // "missing" error from unreadable.
    m.records.push_back(RecordCheck{name, pathExists(joinPath(dir, name)), checkRecord(dir, name)});
  }
  m.eventSourceFile = registeredEventSourceFile();
  m.webRuntime = webRuntimeText();
  m.interactiveSession = interactiveSessionPresent();
  m.freeBytes = freeDiskBytes(dir);
  m.windowsVersion = osVersion();
  return m;
}

}  // namespace gux
