// What the support bundle asks of the platform: what a path is, a folder's
// entries with their owners, and the agent's entries in the system's event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"

namespace gux {

// One entry of a folder as the bundle lists it.
struct FolderEntry {
  std::string name;
  PathKind kind = PathKind::kOther;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970, UTC
  std::string owner;     // the account's name, or why it is not known
};

// The entries of the folder `dir`, "." and ".." left out, links not followed.
Result<std::vector<FolderEntry>> listFolder(const std::string& dir);

// The newest `count` entries of the GuxAgent source in the Application log,
// newest first, one line each. Empty when the log holds none.
Result<std::vector<std::string>> agentEvents(size_t count);

// "2026-12-17 10:04:05Z".
std::string utcText(int64_t unixTime);

}  // namespace gux
