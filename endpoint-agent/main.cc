#include <cstdio>

#include "host.h"
#include "version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = gux::commandLineArgs(argc, argv);
  if (args.size() > 1 && (args[1] == "-v" || args[1] == "version" || args[1] == "--version")) {
    std::printf("%s\n", gux::kVersion);
    return 0;
  }
  return 0;
}
