// Elevation, the console window and the plain message box.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace gux {

// True when this process runs with an elevated token; a failed query counts as not elevated.
bool isElevated();
// True when this process runs above a standard user: with an elevated token,
// as SYSTEM or as a service. Such a process must not trust what a standard
// process of the same user can write (HKCU, the user's folders). A failed
// query counts as above, the safe side.
bool runsAboveStandardUser();
// Starts this executable again through the elevation prompt with the single
// argument `arg`, hidden, without waiting for it.
Error relaunchElevated(const std::string& arg);
// What tells whose console this process is attached to.
struct ConsoleFacts {
  bool hasWindow = false;
  uint32_t processCount = 0;  // processes attached to the console; 0 when unknown
  uint32_t windowOwnerPid = 0;
  uint32_t ownPid = 0;
};
ConsoleFacts consoleFacts();
// True when the console was made for this process alone (a double-click from
// Explorer): started from someone's console, the window is theirs.
bool ownsConsoleWindow(const ConsoleFacts& facts);
// Hides the console window when this process owns it (ownsConsoleWindow), and
// detaches from the console.
void hideConsoleWindow();
// The system's message box with one OK button and the information icon.
void messageBoxRaw(const std::string& title, const std::string& message);

}  // namespace gux
