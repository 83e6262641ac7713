/*
 * Keeps the agent's records in its data directory: it maps Config, State and TrayState to named
 * JSON members and builds their paths there. One table, dataFiles, gives each file its mode and
 * its fate at removal; dataFileMode, filesRemoved and removeDataFiles all read it, so a new file
 * needs only one row. saveConfig validates the values, prepares the directory and only then
 * writes. loadState turns every failure into an empty state, while loadConfig and readTrayState
 * return theirs. copyFile refuses a copy onto its own source before creating the destination anew.
 */
#include "records/config.h"

#include <cerrno>
#include <cstdio>

#include "base/fileio.h"
#include "base/host.h"
#include "base/log.h"
#include "base/scoped_handle.h"
#include "base/text.h"
#include "base/url.h"

namespace gux {

std::vector<wire::Field> fields(Config& r) {
  return {wire::field("portal", r.Portal), wire::field("token", r.Token),
          wire::field("bypass", r.Bypass)};
}

std::vector<wire::Field> fields(State& r) {
  return {wire::field("deviceId", r.DeviceID), wire::field("credential", r.Credential),
          wire::field("intervalSec", r.IntervalSec)};
}

std::vector<wire::Field> fields(TrayState& r) {
  return {wire::field("trayVisible", r.TrayVisible), wire::field("version", r.Version)};
}

// orDefault treats an empty variable like an unset one, so ProgramData="" still gives
// C:\ProgramData\GuxAgent.
std::string dataDir() {
  return joinPath(orDefault(getEnv("ProgramData"), "C:\\ProgramData"), "GuxAgent");
}

std::string configPath(std::string_view dir) {
  return joinPath(dir, kConfigFile);
}
std::string statePathIn(std::string_view dir) {
  return joinPath(dir, kStateFile);
}

Error checkConfig(const Config& cfg) {
  // Each value ends up in a request line or header; CR, LF or NUL there would
  // let it add headers or requests of its own.
  const std::pair<const char*, const std::string*> values[] = {
      {"portal", &cfg.Portal}, {"token", &cfg.Token}, {"bypass", &cfg.Bypass}};
  // Every value is checked before the portal URL is, so the error names the first field holding a
  // control character.
  for (const auto& [name, value] : values) {
    if (breaksHeader(*value)) return Error::make(std::string(name) + " holds a control character");
  }
  // Reached only when none of the three values breaks a header.
  return checkPortalUrl(cfg.Portal);
}

// Each name appears once; dataFileMode takes the first matching row, so a second row for a name
// would never be used.
std::vector<DataFile> dataFiles() {
  using enum OnRemoval;
  return {
      {kInstalledExe, kModeProgram, kLeftover},
      {kNewBuildFile, kModeProgram, kLeftover},
      {kOldBuildFile, kModeProgram, kLeftover},
      {kConfigFile, kModePrivate, kWithService},
      {kStateFile, kModePrivate, kWithService},
      {kTrayFile, kModeShared, kKept},
      {kRemovalFile, kModeShared, kLeftover},
      {kAllowUninstallFile, kModeShared, kWithService},
      {kUpgradeMarkerFile, kModeShared, kLeftover},
      {kLogFile, kModeShared, kKept},
      {kPendingUpdateFile, kModePrivate, kLeftover},
      {kRejectedUpdateFile, kModePrivate, kLeftover},
  };
}

std::vector<std::string> filesRemoved(OnRemoval when) {
  std::vector<std::string> names;
  for (const DataFile& f : dataFiles()) {
    // For kLeftover this takes 7 kLeftover rows plus the 3 kWithService rows (config, state,
    // allow-uninstall): 10 names. For kWithService it takes only those 3.
    bool removed =
        f.removal == when || (when == OnRemoval::kLeftover && f.removal == OnRemoval::kWithService);
    // kKept is excluded here, so filesRemoved(kKept) is empty and the log and tray.json are never
    // deleted.
    if (removed && when != OnRemoval::kKept) names.emplace_back(f.name);
  }
  return names;
}

void removeDataFiles(const std::string& dir, OnRemoval when) {
  for (const std::string& name : filesRemoved(when)) {
    // A failure is ignored and the loop goes on, so one locked file does not stop the others from
    // being deleted.
    ignoreError(removeFile(joinPath(dir, name)), "a file in use stays until the next removal");
  }
}

unsigned dataFileMode(std::string_view name) {
  for (const DataFile& f : dataFiles()) {
    if (name == f.name) return f.mode;
  }
  // The log's rotated copies ("agent.log.1") are read as the log is.
  const std::string logCopy = std::string(kLogFile) + ".";
  // "agent.log.1" matches the prefix "agent.log." and is shared; "agent.logX" does not and falls
  // through to private.
  if (name.substr(0, logCopy.size()) == logCopy) return kModeShared;
  return kModePrivate;
}

Error prepareDataDir(const std::string& dir) {
  return makeDataDir(dir, dataFileMode);
}

Error saveConfig(const std::string& dir, const Config& cfg) {
  // Validation comes before any disk work, so a refused value leaves the directory untouched.
  if (Error err = checkConfig(cfg)) return err;
  if (Error err = prepareDataDir(dir)) return err;
  return writeFileAtomic(configPath(dir), wire::encodeIndented(wire::toJson(cfg)),
                         dataFileMode(kConfigFile));
}

Result<Config> loadConfig(const std::string& dir) {
  auto data = readFile(configPath(dir));
  if (!data.ok()) return data.err;
  Config cfg;
  Error err = wire::decode(data.value, cfg);
  // On a decode error the partly filled Config comes back with the error, so callers must check
  // err before trusting it.
  return {std::move(cfg), err};
}

Config mergeConfig(const Config& installed, const Config& given) {
  // With installed {p, t1, b} and given {"", t2, ""}, the result is {p, t2, b}. An empty value can
  // therefore never clear an installed one.
  return Config{orDefault(given.Portal, installed.Portal), orDefault(given.Token, installed.Token),
                orDefault(given.Bypass, installed.Bypass)};
}

State loadState(const std::string& path) {
  State st;
  auto data = readFile(path);
  if (data.ok()) {
    ignoreError(wire::decode(data.value, st), "a broken state file means enrolling again");
  }
  return st;
}

void saveState(const std::string& path, const State& st) {
  std::string dir = dirName(path);
  // dirName gives "." or "" for a bare file name; no directory is created then.
  if (dir != "." && !dir.empty()) {
    ignoreError(makeDirs(dir, kModeDirectory), "the write below reports a missing directory");
  }
  if (Error err =
          writeFileAtomic(path, wire::encodeIndented(wire::toJson(st)), dataFileMode(kStateFile))) {
    // The failure is only logged; callers of saveState cannot see it.
    log::info("warn: save state: " + err.message());
  }
}

void writeTrayState(const std::string& dir, const TrayState& ts) {
  ignoreError(writeFileIfChanged(joinPath(dir, kTrayFile), wire::encodeCompact(wire::toJson(ts)),
                                 dataFileMode(kTrayFile)),
              "written again after the next check-in");
}

Result<TrayState> readTrayState(const std::string& dir) {
  auto data = readFile(joinPath(dir, kTrayFile));
  if (!data.ok()) return data.err;
  TrayState ts;
  Error err = wire::decode(data.value, ts);
  return {ts, err};
}

Error refuseCopyOntoItself(const std::string& src, const std::string& dst) {
  if (sameFile(src, dst)) {
    return Error::make("copy " + src + " to " + dst + ": source and destination are the same file");
  }
  return {};
}

Error copyFile(const std::string& src, const std::string& dst) {
  if (Error err = refuseCopyOntoItself(src, dst)) return err;
  ScopedFile in(openStdioFile(src, "rb"));
  if (!in.isValid()) return errnoError("open " + src, errno);
  // A new file: one planted at dst, or a link, is never written through.
  auto out = createFileAnew(dst, kModeProgram);
  if (!out.ok()) return out.err;
  char buf[65536];
  Error copyErr;
  // Reads in 64 KiB chunks. A short read ends the loop, either at end of file or on an error,
  // which ferror tells apart.
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in.get());
    if (n > 0) {
      if ((copyErr = out.value->write(std::string_view(buf, n)))) break;
    }
    if (n < sizeof buf) {
      if (std::ferror(in.get())) copyErr = errnoError("read " + src, errno);
      break;
    }
  }
  if (copyErr) return copyErr;
  // The result of close is the call's result, so a failure at close is not lost after a clean
  // copy.
  return out.value->close();
}

std::string orDefault(std::string_view n, std::string_view d) {
  return std::string(n.empty() ? d : n);
}

}  // namespace gux
