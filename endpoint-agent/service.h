// The Windows service: running under the service manager, installing and removing it.
#pragma once

#include <string>

#include "error.h"

namespace gux {

// True when the service control manager started this process.
bool isWindowsService();
// Runs the agent as the GuxAgent service until the manager stops it.
Error runService();
// Installs the service from a copy of this executable and starts it.
Error installService(const std::string& portal, const std::string& token,
                     const std::string& bypass);
// Whether the GuxAgent service exists (as far as it can be opened).
bool serviceInstalled();
// Stops and deletes the service and its files.
Error uninstallService();

}  // namespace gux
