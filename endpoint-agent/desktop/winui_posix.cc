#include <unistd.h>

#include <cstdio>

#include "desktop/winui.h"

namespace gux {

bool isElevated() {
  return geteuid() == 0;
}

bool runsAboveStandardUser() {
  return geteuid() == 0;
}

// There is no elevation prompt here.
Error relaunchElevated(const std::string&) {
  return Error::make("elevate: no elevation prompt on this platform");
}

// A terminal is no console window.
ConsoleFacts consoleFacts() {
  return {false, 0, 0, static_cast<uint32_t>(getpid())};
}

// A terminal stays as it is.
void hideConsoleWindow() {}

// Without a desktop the notice goes to standard error.
void messageBoxRaw(const std::string& title, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

}  // namespace gux
