// Elevation, the console window and the plain message box.
#pragma once

#include <string>

#include "base/error.h"

namespace gux {

// True when this process runs with an elevated token; a failed query counts as not elevated.
bool isElevated();
// Starts this executable again through the elevation prompt with the single
// argument `arg`, hidden, without waiting for it.
Error relaunchElevated(const std::string& arg);
// Hides the console window, if any, and detaches from the console.
void hideConsoleWindow();
// The system's message box with one OK button and the information icon.
void messageBoxRaw(const std::string& title, const std::string& message);

}  // namespace gux
