// What this PC's agent looks like from the outside: the facts `status` shows
// and `doctor` judges, read in one place. Reading them changes nothing, and
// no secret of the records (token, bypass secret, credential) is copied in:
// only whether one is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/removal.h"
#include "base/error.h"
#include "jobs/signature.h"
#include "records/config.h"
#include "service/manager.h"

namespace gux {

// How many of agent.log's last lines are read.
inline constexpr size_t kLogTailLines = 10;

// What both reports show. A failed read keeps its error.
struct AgentFacts {
  Result<ServiceState> service;
  std::string dataDir;
  std::string installedExe;
  Result<std::string> installedVersion;  // what the installed copy prints for `version`
  Result<std::string> portal;            // config.json's portal, as it is written there
  Result<std::string> deviceId;          // state.json's device id
  Result<bool> hasCredential;            // whether state.json holds one (never its value)
  Result<RemovalPolicy> removal;
  Result<TrayState> tray;
  std::string logPath;
  Result<std::vector<std::string>> logTail;
};

// One access-list entry of a file or folder.
struct AccessEntry {
  std::string sid;  // "S-1-5-32-545"
  bool allow = true;
  bool inheritOnly = false;  // applies to what is created inside, not to the folder itself
  uint32_t mask = 0;
};

// The owner and access list of a file or folder.
struct FileSecurity {
  bool isLink = false;  // a symbolic link, junction or other reparse point
  std::string ownerSid;
  std::string ownerName;       // "DOMAIN\name", or the SID when it cannot be looked up
  bool hasList = true;         // false: a null list, which lets everyone in
  bool listProtected = false;  // inherits nothing from its parent
  std::vector<AccessEntry> entries;
};

// Whether one record of the data directory is there and reads as one.
struct RecordCheck {
  std::string name;
  bool present = false;
  Error err;  // "... missing", "... unreadable: ...", "... is not a valid record"
};

// What only doctor looks at.
struct MachineFacts {
  bool elevated = false;  // administrator rights: some facts can only be read with them
  std::optional<SignatureCheck> signature;  // of the installed copy; none when it is missing
  std::string signerPin;                    // the build's update signer pin, "" when none
  Result<ServiceConfig> serviceConfig;
  Result<FileSecurity> dataDirSecurity;
  std::vector<RecordCheck> records;  // config.json, state.json, removal.json
  Result<std::string> eventSourceFile;
  Result<std::string> webRuntime;  // "<version> in <folder>"
  Result<bool> interactiveSession;
  Result<uint64_t> freeBytes;
  std::string windowsVersion;
};

// The records the agent cannot run without, checked by name.
std::vector<std::string> requiredRecords();

// Reads the data directory `dir` and asks the service manager.
AgentFacts gatherAgentFacts(const std::string& dir);
// Reads what doctor needs beyond that.
MachineFacts gatherMachineFacts(const std::string& dir);

// Platform halves of gatherMachineFacts. The file or folder at `path`
// itself: a link is read as the link, never followed.
Result<FileSecurity> readFileSecurity(const std::string& path);
Result<bool> interactiveSessionPresent();

// The last `n` lines of a text, without their line ends.
std::vector<std::string> lastLines(std::string_view text, size_t n);
// The installed copy's answer to `version`, taken as a version only when it
// looks like one.
Result<std::string> versionFromOutput(std::string_view output);

}  // namespace gux
