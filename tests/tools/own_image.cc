// Reads its own executable file the way the installation does
// (gux::readOwnExecutable), after optionally putting another file in its place.
//
//   own_image                  reads its own file
//   own_image swap OTHER       renames its running file to <its path>.moved,
//                              copies OTHER to its path, then reads
//
// Output: one line of JSON, {"error": "...", "size": N, "sha256": "..."}, with
// an empty error and the size and digest of the bytes read, or the error.
#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fileio.h"
#include "base/host.h"
#include "base/sha256.h"
#include "base/text.h"

int main(int argc, char** argv) {
  auto args = gux::commandLineArgs(argc, argv);
  if (args.size() == 3 && args[1] == "swap") {
    auto self = gux::executablePath();
    if (!self.ok()) return 2;
    std::wstring path = gux::widen(self.value);
    if (!MoveFileW(path.c_str(), (path + L".moved").c_str()) ||
        !CopyFileW(gux::widen(args[2]).c_str(), path.c_str(), TRUE)) {
      std::fprintf(stderr, "own_image: swap failed: %lu\n", GetLastError());
      return 2;
    }
  } else if (args.size() != 1) {
    std::fprintf(stderr, "usage: own_image [swap OTHER]\n");
    return 2;
  }
  auto image = gux::readOwnExecutable();
  nlohmann::json out = {{"error", image.err ? image.err.message() : ""},
                        {"size", image.value.size()},
                        {"sha256", image.ok() ? gux::sha256Hex(image.value) : ""}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
