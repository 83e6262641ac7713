// The installer job: download, check the SHA-256 digest, run silently.
#pragma once

#include <string_view>

#include "error.h"
#include "wire.h"

namespace gux {

// Runs the installer a job's raw payload describes; returns the result document
// and whether the job failed.
Result<wire::Document> RunInstall(std::string_view payload);

}  // namespace gux
