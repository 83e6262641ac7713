// What `install` refuses before it touches anything.
#pragma once

#include <string>

#include "agent/build_settings.h"
#include "base/error.h"

namespace gux {

// A first installation (no service, no config.json) needs a portal the agent
// may talk to (checkPortalUrl) and an enrollment token, unless the build
// carries a fallback one. An upgrade keeps the installed configuration and
// needs neither; a portal given all the same must still be usable.
Error checkInstallOptions(const std::string& portal, const std::string& token, bool firstInstall,
                          const std::string& fallbackToken = kFallbackEnrollToken);

}  // namespace gux
