// Runs the agent's install or uninstall job with a time limit in seconds, so a
// test sees the limit at work without waiting an hour.
//
//   run_job install|uninstall SECONDS PAYLOAD_HEX
//
// PAYLOAD_HEX is the job's JSON payload as hex digits (no quoting layer on the
// way). Prints {"document": {...}, "error": null|"..."}; exits 0, or 2 on bad usage.
#include <windows.h>
// windows.h first

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/process.h"
#include "jobs/install_test_helper.h"
#include "jobs/uninstall.h"
#include "records/config.h"

namespace {

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: run_job install|uninstall SECONDS PAYLOAD_HEX\n");
  return 2;
}

}  // namespace

int main() {
  gux::restrictDllSearchToSystem();
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  if (args.size() != 4 || (args[1] != "install" && args[1] != "uninstall")) return usage();
  auto payload = fromHex(args[3]);
  if (!payload) return usage();
  const std::chrono::seconds limit(std::strtoul(args[2].c_str(), nullptr, 10));
  gux::Result<gux::wire::Document> r =
      args[1] == "install" ? gux::runInstallIn(*payload, gux::dataDir(), gux::kInstallerStallLimit,
                                               gux::kInstallerDiskReserve, limit)
                           : gux::runUninstallWithin(*payload, limit);
  nlohmann::json out = {
      {"document", r.value},
      {"error", r.err ? nlohmann::json(r.err.message()) : nlohmann::json()},
  };
  std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
