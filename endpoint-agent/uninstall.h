// The uninstall job: removing software the portal names.
#pragma once

#include <string_view>

#include "error.h"
#include "wire.h"

namespace gux {

// Runs the uninstall a job's raw payload describes; returns the result document
// and whether the job failed.
Result<wire::Document> RunUninstall(std::string_view payload);

}  // namespace gux
