// What `install` refuses before it touches anything.
#pragma once

#include <string>

#include "agent/build_settings.h"
#include "base/error.h"

namespace gux {

// Every installation needs a portal the agent may talk to (checkPortalUrl); a
// first one (no service, no config.json) also an enrollment token, unless the
// build carries a fallback one. An upgrade (`install --upgrade`) does not come
// here: it keeps the installed configuration, and checks only a portal given.
Error checkInstallOptions(const std::string& portal, const std::string& token, bool firstInstall,
                          const std::string& fallbackToken = kFallbackEnrollToken);

}  // namespace gux
