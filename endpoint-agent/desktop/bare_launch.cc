#include "desktop/bare_launch.h"

#include "base/fileio.h"
#include "desktop/dialog.h"
#include "desktop/winui.h"

namespace gux {

namespace {

constexpr char kTitle[] = "Gux Agent";

}  // namespace

void notify(const std::string& title, const std::string& msg) {
  brandedNotify(title, msg);
}

void handleBareLaunch(const InstallFlowOps& ops) {
  ops.hideConsole();
  // A file that cannot be read counts as unstamped.
  auto image = ops.readImage();
  std::optional<StampConfig> cfg = image.ok() ? parseStamp(image.value) : std::nullopt;
  if (cfg) {
    doStampedInstall(ops, image.value, *cfg, false);
    return;
  }
  ops.notify(kTitle,
             "Gux managed endpoint software.\n\n"
             "Please install it using the installer provided by Gux.");
}

void runInstallUI(const InstallFlowOps& ops) {
  ops.hideConsole();
  // Started to install: a file that is not the one running is a failed install.
  auto image = ops.readImage();
  if (!image.ok()) {
    ops.notify(kTitle, "Install failed.\n\n" + image.err.message());
    return;
  }
  if (auto cfg = parseStamp(image.value)) {
    doStampedInstall(ops, image.value, *cfg, true);
    return;
  }
  ops.notify(kTitle, "Install configuration is missing from this download.");
}

void doStampedInstall(const InstallFlowOps& ops, std::string_view image, const StampConfig& cfg,
                      bool alreadyElevated) {
  // Before the prompt: the publisher it shows says nothing about a re-stamped portal.
  if (!stampPortalAllowed(cfg.Portal, ops.stampPortals)) {
    ops.notify(kTitle,
               "This download names a portal this build of the Gux agent does not allow:\n\n" +
                   cfg.Portal);
    return;
  }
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
  if (Error err = ops.installService(image, cfg.Portal, "", cfg.Bypass)) {
    ops.notify(kTitle, "Install failed.\n\n" + err.message());
    return;
  }
  ops.notify(kTitle, "Gux agent installed successfully.");
}

}  // namespace gux
