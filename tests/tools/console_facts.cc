// Prints what hideConsoleWindow decides from, and its decision, as one line
// of JSON: {"hasWindow": true, "processCount": 1, "windowOwnerPid": 32,
// "ownPid": 32, "owns": true}, on standard output or into the file named by
// its one argument (a console of its own shows, not hands back, its output).
// Run alone or from a console to see whose console Windows (or Wine) says it is.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "desktop/winui.h"

int main(int argc, char** argv) {
  gux::ConsoleFacts f = gux::consoleFacts();
  nlohmann::json out = {{"hasWindow", f.hasWindow},
                        {"processCount", f.processCount},
                        {"windowOwnerPid", f.windowOwnerPid},
                        {"ownPid", f.ownPid},
                        {"owns", gux::ownsConsoleWindow(f)}};
  FILE* to = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (!to) return 1;
  std::fprintf(to, "%s\n", out.dump().c_str());
  return std::fclose(to) == 0 ? 0 : 1;
}
