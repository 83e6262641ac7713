// Runs the agent's self-update on a copy of a build, with a signer pin given
// here instead of built in, so the Wine tests see the pin decide on real
// Authenticode signatures without a build of their own.
//
//   self_update EXE URL SHA256 [PIN [MAX_BYTES]]
//
// offers the build at URL (digest SHA256) to the executable EXE, with the
// update size cap MAX_BYTES (the agent's own by default), and prints
// {"replaced": bool, "error": null|"..."}; exits 0, or 2 on bad usage.
#include <windows.h>
// windows.h first

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/host.h"
#include "jobs/update_test_helper.h"

int main() {
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  if (args.size() < 4 || args.size() > 6) {
    std::fprintf(stderr, "usage: self_update EXE URL SHA256 [PIN [MAX_BYTES]]\n");
    return 2;
  }
  gux::Client client;
  gux::UpdateInfo offer{"9.9.9-test", args[3], args[2]};
  const std::string pin = args.size() >= 5 ? args[4] : "";
  const size_t maxBytes = args.size() == 6 ? std::stoull(args[5]) : gux::kMaxUpdateBytes;
  auto result = gux::selfUpdateAt(client, offer, args[1], pin, maxBytes);
  nlohmann::json out = {
      {"replaced", result.value},
      {"error", result.err ? nlohmann::json(result.err.message()) : nlohmann::json()},
  };
  std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
