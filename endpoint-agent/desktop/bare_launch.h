// The install flow of a downloaded copy: a double-click (no command, no portal)
// or its elevated second half, the "__installui" command.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "records/trailer.h"

namespace gux {

// What the flow asks of the system; installFlowOps() gives the real ones.
struct InstallFlowOps {
  std::function<void()> hideConsole;
  std::function<std::optional<StampConfig>()> readStamp;
  std::function<bool()> serviceInstalled;
  std::function<bool()> isElevated;
  std::function<Error(const std::string& arg)> relaunchElevated;
  std::function<Error(const std::string& portal, const std::string& token,
                      const std::string& bypass)>
      installService;
  std::function<void(const std::string& title, const std::string& msg)> notify;
};

InstallFlowOps installFlowOps();

// Shows a notice and returns once it has been closed.
void notify(const std::string& title, const std::string& msg);

// Bare launch: installs from the stamp, or says to use the portal's installer.
void handleBareLaunch(const InstallFlowOps& ops = installFlowOps());
// The elevated second half, started by the bare launch through the elevation prompt.
void runInstallUI(const InstallFlowOps& ops = installFlowOps());
// Installs the service from the stamp, elevating first when needed. Every
// outcome is told in one notice, except a successful elevation request: the
// elevated copy then tells it.
void doStampedInstall(const InstallFlowOps& ops, const StampConfig& cfg, bool alreadyElevated);

}  // namespace gux
