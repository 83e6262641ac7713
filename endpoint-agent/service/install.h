// Installing the GuxAgent service, and moving an installed one to this build.
// The order of the steps is written once, over a ServiceManager, so tests
// drive it with a stand-in manager and a folder of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_log.h"
#include "records/config.h"
#include "service/manager.h"

namespace gux {

// Who runs an installation. The MSI keeps an Add/Remove Programs entry of its
// own, so what it runs writes none.
enum class Installer { kCommandLine, kMsi };

// Installs the service from a copy of this executable's own file (read as
// readOwnExecutable does) and starts it.
Error installService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by = Installer::kCommandLine);
// The same from `image`, this executable's file as read before: the copy
// installed is the image without its stamp.
Error installServiceFrom(std::string_view image, const std::string& portal,
                         const std::string& token, const std::string& bypass);
// Moves an installed service to this executable, keeping the installed
// values that are not given (mergeConfig). With no service it installs anew.
Error upgradeService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by);
// Whether an upgrade's marker exists in the data directory.
bool upgradeUnderWay();

// What an installation or an upgrade works from: this executable's file as
// read once, and where it runs from.
struct InstallSource {
  std::string_view image;
  std::string runningExe;
};

// An installation into `dir`. Nothing is written when the service exists
// already, nor when config.json would refuse the values; the data directory is
// made safe before the copy, the copy is written anew without its stamp, then
// config.json, the service, the event source, the tray's logon start and (for
// the command line) the Add/Remove Programs entry; the service starts last.
Error installWith(ServiceManager& manager, const std::string& dir, const InstallSource& source,
                  const Config& cfg, Installer by);
// An upgrade in `dir`: stops the service without the protected restart (the
// upgrade marker), replaces the data directory's copy, merges the values given
// into config.json and starts the service again, then forgets any self-update
// the new build replaced. With no service it installs anew (a portal needed).
Error upgradeWith(ServiceManager& manager, const std::string& dir, const InstallSource& source,
                  const Config& given, Installer by);

// A refused or failed install or uninstall where an administrator finds it when
// no console is seen (an installer package runs these commands): appended to
// agent.log while the service is installed, and an event.
void recordCommandFailure(EventId id, std::string_view message);

}  // namespace gux
