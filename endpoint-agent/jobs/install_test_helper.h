// The installer job's entry point for tests: its folders and limits chosen by
// the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wire.h"
#include "jobs/install.h"

namespace gux {

// RunInstall with the folder that holds the job's own folder (made when
// missing), the stall limit, the disk reserve and the installer's time limit
// (kJobProgramLimit) chosen by the caller.
Result<wire::Document> runInstallIn(std::string_view payload, const std::string& parentDir,
                                    std::chrono::seconds stallLimit,
                                    uint64_t diskReserve = kInstallerDiskReserve,
                                    std::chrono::seconds runLimit = kJobProgramLimit);

}  // namespace gux
