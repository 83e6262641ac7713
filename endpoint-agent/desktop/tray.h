// The tray process: the agent's icon in the user's notification area, kept in
// step with tray.json, which the service rewrites after every check-in.
#pragma once

#include <string>

#include "base/error.h"
#include "records/config.h"

namespace gux {

// The whole tray process; returns when the tray quits, or at once when another
// tray runs in this logon session. Always succeeds.
Error runTray();

// What one look at tray.json asks the tray to do.
enum class TrayAction {
  kKeep,      // unreadable file or empty version: nothing changes
  kShow,      // show the file's version
  kRelaunch,  // show it, start the installed executable's tray, quit
  kQuit,      // the portal turned the tray off
};
TrayAction trayActionFor(const Result<TrayState>& read);

// The version a new tray shows: the file's when it reads and is non-empty, else our own.
std::string displayedVersion(const Result<TrayState>& read);
// "Gux Agent v" + version.
std::string trayTooltip(const std::string& version);
// "Gux Agent  ·  v" + version.
std::string trayVersionTitle(const std::string& version);

}  // namespace gux
