#include "desktop/bare_launch.h"

#include "desktop/dialog.h"
#include "desktop/winui.h"
#include "service/service.h"

namespace gux {

namespace {

constexpr char kTitle[] = "Gux Agent";

}  // namespace

InstallFlowOps installFlowOps() {
  return {hideConsoleWindow,
          readStampedConfig,
          serviceInstalled,
          isElevated,
          relaunchElevated,
          installService,
          notify};
}

void notify(const std::string& title, const std::string& msg) {
  brandedNotify(title, msg);
}

void handleBareLaunch(const InstallFlowOps& ops) {
  ops.hideConsole();
  if (auto cfg = ops.readStamp()) {
    doStampedInstall(ops, *cfg, false);
    return;
  }
  ops.notify(kTitle,
             "Gux managed endpoint software.\n\n"
             "Please install it using the installer provided by Gux.");
}

void runInstallUI(const InstallFlowOps& ops) {
  ops.hideConsole();
  if (auto cfg = ops.readStamp()) {
    doStampedInstall(ops, *cfg, true);
    return;
  }
  ops.notify(kTitle, "Install configuration is missing from this download.");
}

void doStampedInstall(const InstallFlowOps& ops, const StampConfig& cfg, bool alreadyElevated) {
  if (ops.serviceInstalled()) {
    ops.notify(kTitle, "The Gux agent is already installed on this machine.");
    return;
  }
  if (!alreadyElevated && !ops.isElevated()) {
    // On success the elevated copy carries on and tells the outcome itself.
    if (Error err = ops.relaunchElevated("__installui")) {
      ops.notify(kTitle, "Could not request administrator rights.\n\n" + err.message());
    }
    return;
  }
  // A stamped install never carries a token: the service enrolls with the built-in one.
  if (Error err = ops.installService(cfg.Portal, "", cfg.Bypass)) {
    ops.notify(kTitle, "Install failed.\n\n" + err.message());
    return;
  }
  ops.notify(kTitle, "Gux agent installed successfully.");
}

}  // namespace gux
