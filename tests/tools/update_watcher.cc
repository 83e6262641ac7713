// Starts the self-update's roll-back helper the way the service does before it
// restarts onto a new build (startUpdateWatcher: gux-agent.old in the data
// directory, detached), with a limit given here in seconds instead of the
// agent's ten minutes, so a Wine test sees a roll-back in seconds.
//
//   update_watcher SECONDS
//
// Exits 0 once the helper is started (or when nothing is pending), 2 on bad usage.
#include <windows.h>
// windows.h first

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "service/update_watch.h"

int main() {
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  if (args.size() != 2 || args[1].empty() ||
      args[1].find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "usage: update_watcher SECONDS\n");
    return 2;
  }
  gux::startUpdateWatcher(std::chrono::seconds(std::stoll(args[1])));
  return 0;
}
