// `gux-agent diagnostics`: the support bundle of this PC's agent.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "diagnose/bundle.h"

namespace gux {

// Writes the bundle to `outPath` ("" = defaultBundleName in the current
// folder): the data directory's members (records and logs with their secrets
// replaced, the file list, the event log's entries) and `fromCaller`, the
// reports the command gathered itself. Prints nothing.
Error writeDiagnostics(const std::string& outPath, const std::string& dataDir,
                       std::vector<BundleMember> fromCaller);

}  // namespace gux
