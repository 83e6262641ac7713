// The tray as an installation starts it at every logon, and as a removal
// stops it.
#pragma once

#include <string>

#include "base/error.h"

namespace gux {

// Registers the tray to start at every user's logon from `target`.
Error setTrayAutostart(const std::string& target);
// Deletes that registration; failures are silent.
void removeTrayAutostart();
// The autostart value's data: the quoted target and "tray".
std::string trayAutostartValue(const std::string& target);

// Stops running tray processes through PowerShell; the outcome is not looked at.
void killTrayProcesses();
// The PowerShell script that stops the tray processes.
extern const char kKillTrayScript[];
// UTF-16LE bytes of the text in Base64, as powershell -EncodedCommand takes it.
std::string psEncodeCommand(const std::string& text);

}  // namespace gux
