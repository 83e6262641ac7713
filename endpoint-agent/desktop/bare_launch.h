// The install flow of a downloaded copy: a double-click (no command, no portal)
// or its elevated second half, the "__installui" command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/build_settings.h"
#include "base/error.h"
#include "records/trailer.h"

namespace gux {

// What the flow asks of the system; the command line gives the real ones.
struct InstallFlowOps {
  std::function<void()> hideConsole;
  // This executable's own file, read once and checked to be the one running:
  // the stamp and the copy installed both come from these bytes.
  std::function<Result<std::string>()> readImage;
  std::function<bool()> serviceInstalled;
  std::function<bool()> isElevated;
  std::function<Error(const std::string& arg)> relaunchElevated;
  std::function<Error(std::string_view image, const std::string& portal, const std::string& token,
                      const std::string& bypass)>
      installService;
  std::function<void(const std::string& title, const std::string& msg)> notify;
  // The portals a stamp may name (stampPortalAllowed); empty: any.
  std::string stampPortals = kStampPortals;
};

// Shows a notice and returns once it has been closed.
void notify(const std::string& title, const std::string& msg);

// Bare launch: installs from the stamp, or says to use the portal's installer.
void handleBareLaunch(const InstallFlowOps& ops);
// The elevated second half, started by the bare launch through the elevation prompt.
void runInstallUI(const InstallFlowOps& ops);
// Installs the service from `image` (this executable's file, stamped with
// `cfg`), elevating first when needed. Every outcome is told in one notice,
// except a successful elevation request: the elevated copy then tells it.
void doStampedInstall(const InstallFlowOps& ops, std::string_view image, const StampConfig& cfg,
                      bool alreadyElevated);

}  // namespace gux
