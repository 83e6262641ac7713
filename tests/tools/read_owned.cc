// Reads a file the way the inventory reads a product's status file, accepting
// every owner, and shows what it saw:
//
//   read_owned PATH    "owner: KIND" and the file's bytes, exit 0; or the
//                      error on stderr, exit 1
//
// KIND is system, administrators, trustedinstaller, other or unknown (the
// owner could not be read).
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "jobs/detect.h"

namespace {

const char* kindName(gux::FileOwner owner) {
  switch (owner) {
    case gux::FileOwner::System:
      return "system";
    case gux::FileOwner::Administrators:
      return "administrators";
    case gux::FileOwner::TrustedInstaller:
      return "trustedinstaller";
    case gux::FileOwner::Other:
      return "other";
    case gux::FileOwner::Unknown:
      return "unknown";
  }
  return "?";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fprintf(stderr, "usage: read_owned PATH\n");
    return 2;
  }
  gux::FileOwner seen = gux::FileOwner::Unknown;
  gux::Result<std::string> r = gux::readOwnedFile(gux::narrow(argv[1]), [&](gux::FileOwner owner) {
    seen = owner;
    return true;
  });
  if (!r.ok()) {
    std::fprintf(stderr, "read_owned: %s\n", r.err.message().c_str());
    return 1;
  }
  std::printf("owner: %s\n", kindName(seen));
  std::fwrite(r.value.data(), 1, r.value.size(), stdout);
  return 0;
}
