// Appends log lines the way the service and the removal process do, so the
// Wine tests see the log file's rotation on Windows.
//
//   log_lines FILE MESSAGE...    redirects the log to FILE, one line per MESSAGE
//
// exits 0, or 1 when FILE cannot be opened, 2 on bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = gux::commandLineArgs(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: log_lines FILE MESSAGE...\n");
    return 2;
  }
  if (gux::Error err = gux::log::redirectToFile(args[1])) {
    std::fprintf(stderr, "log_lines: %s\n", err.message().c_str());
    return 1;
  }
  for (size_t i = 2; i < args.size(); ++i) gux::log::info(args[i]);
  return 0;
}
