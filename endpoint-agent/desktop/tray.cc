/*
 * Turns one read of tray.json into the tray's next action and builds the version texts that the
 * tray shows.
 */
#include "desktop/tray.h"

#include "base/version.h"

namespace gux {

TrayAction trayActionFor(const Result<TrayState>& read) {
  if (!read.ok()) return TrayAction::kKeep;
  if (!read.value.TrayVisible) return TrayAction::kQuit;
  // A failed read keeps the current state. TrayVisible is checked before Version, so a hidden tray
  // quits even when its version is empty.
  if (read.value.Version.empty()) return TrayAction::kKeep;
  // Any other text, white space included, is another build.
  return read.value.Version == kVersion ? TrayAction::kShow : TrayAction::kRelaunch;
}

std::string displayedVersion(const Result<TrayState>& read) {
  return read.ok() && !read.value.Version.empty() ? read.value.Version : std::string(kVersion);
}

std::string trayTooltip(const std::string& version) {
  return "Gux Agent v" + version;
}

std::string trayVersionTitle(const std::string& version) {
  return "Gux Agent  \xc2\xb7  v" + version;
}

}  // namespace gux
