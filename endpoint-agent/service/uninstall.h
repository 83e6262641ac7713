// Removing the GuxAgent service and what an installation left. The order of
// the steps is written once, over a ServiceManager.
#pragma once

#include <string>

#include "base/error.h"
#include "service/manager.h"

namespace gux {

// Stops and deletes the service and its files, logging to agent.log.
Error uninstallService();
// The removal in `dir`: hides and stops the tray, writes the removal's marker
// (a Stop from then on does not bring the service back), disables, stops and
// deletes the service, then removes its event source, its Add/Remove Programs
// entry and the files that go with the service.
Error uninstallWith(ServiceManager& manager, const std::string& dir);
// Whether the removal marker allow-uninstall exists in the data directory.
bool uninstallAllowed();
// What an installation leaves once the service is gone: the data directory's
// executables and records (agent.log and tray.json stay), the Add/Remove
// Programs entry, the event source and the tray's logon start. Failures are
// ignored.
void removeLeftovers();

}  // namespace gux
