// The agent's local records and the data directory that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wire.h"

namespace gux {

// The installed configuration, config.json.
struct Config {
  std::string Portal;
  std::string Token;
  std::string Bypass;
};

// The enrollment state, state.json (or the console's state file).
struct State {
  std::string DeviceID;
  std::string Credential;  // empty: not enrolled
  int64_t IntervalSec = 0;
};

// What the tray reads, tray.json beside the state file.
struct TrayState {
  bool TrayVisible = false;
  std::string Version;
};

std::vector<wire::Field> fields(Config& r);
std::vector<wire::Field> fields(State& r);
std::vector<wire::Field> fields(TrayState& r);

// %ProgramData%\GuxAgent, with C:\ProgramData when the variable is unset or empty.
std::string dataDir();

// The files of the data directory, by name.
inline constexpr char kConfigFile[] = "config.json";
inline constexpr char kStateFile[] = "state.json";
inline constexpr char kTrayFile[] = "tray.json";
inline constexpr char kRemovalFile[] = "removal.json";
// The removal's marker: a Stop from here on does not bring the service back.
inline constexpr char kAllowUninstallFile[] = "allow-uninstall";
// Written by an upgrade while it replaces the service's executable: a Stop
// meanwhile does not bring the service back either.
inline constexpr char kUpgradeMarkerFile[] = "upgrading";
inline constexpr char kLogFile[] = "agent.log";
// The copy of the executable the service runs.
inline constexpr char kInstalledExe[] = "gux-agent.exe";
// Beside the running executable while a self-update swaps it.
inline constexpr char kNewBuildFile[] = "gux-agent.new";
inline constexpr char kOldBuildFile[] = "gux-agent.old";
// A swapped-in build that has not checked in yet, and an offer rolled back
// from (records/update_records.h).
inline constexpr char kPendingUpdateFile[] = "update-pending.json";
inline constexpr char kRejectedUpdateFile[] = "update-rejected.json";

// What a removal does with a file of the data directory.
enum class OnRemoval {
  kKept,         // the log and the hidden tray.json outlive the agent
  kWithService,  // deleted by the service's removal
  kLeftover,     // deleted once the service is gone (removeLeftovers)
};
// One file of the data directory: its name, its mode (the records with
// secrets 0600, the programs 0755, what the tray and users may read 0644),
// and what a removal does with it.
struct DataFile {
  std::string_view name;
  unsigned mode;
  OnRemoval removal;
};
// Every file the agent keeps in the data directory: the one list that file
// modes and removals are driven from.
std::vector<DataFile> dataFiles();
// The names a removal deletes: with the service, or once it is gone (which
// also takes those the service's removal deletes).
std::vector<std::string> filesRemoved(OnRemoval when);
// Deletes those files of `dir`; a file in use stays until the next removal.
void removeDataFiles(const std::string& dir, OnRemoval when);

std::string configPath(std::string_view dir);
std::string statePathIn(std::string_view dir);

// Refuses a portal, token or bypass value holding CR, LF or NUL.
Error checkConfig(const Config& cfg);
// The mode of a file of the data directory, by name, from dataFiles(); the
// log's rotated copies are read as the log is, and names the agent does not
// know are private.
unsigned dataFileMode(std::string_view name);
// Makes the data directory safe before anything is written into it
// (makeDataDir, with dataFileMode for the files found in it).
Error prepareDataDir(const std::string& dir);
// Writes config.json into the data directory, made safe first (prepareDataDir).
Error saveConfig(const std::string& dir, const Config& cfg);
Result<Config> loadConfig(const std::string& dir);
// The configuration an upgrade writes: each value given replaces the
// installed one, an empty one keeps it.
Config mergeConfig(const Config& installed, const Config& given);
// Never fails: a missing or unreadable file is the empty state; a member of the
// wrong type stays empty while the others are taken.
State loadState(const std::string& path);
// Failures are logged as "warn: save state: ...".
void saveState(const std::string& path, const State& st);
void writeTrayState(const std::string& dir, const TrayState& ts);
Result<TrayState> readTrayState(const std::string& dir);

// Copies src to a new file dst (mode 0755): a file already at dst is removed,
// never written into. Refuses when both name the same file, which would
// otherwise be removed before it is read.
Error copyFile(const std::string& src, const std::string& dst);
// The refusal to copy a file onto itself (the installed copy running `install`):
// creating the destination anew would remove the source. None when they differ.
Error refuseCopyOntoItself(const std::string& src, const std::string& dst);

// n when not empty, else d.
std::string orDefault(std::string_view n, std::string_view d);

}  // namespace gux
