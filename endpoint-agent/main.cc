// The process entry: the first argument picks the role.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/removal.h"
#include "agent/runner.h"
#include "base/host.h"
#include "base/log.h"
#include "base/options.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "desktop/bare_launch.h"
#include "desktop/tray.h"
#include "jobs/detect.h"
#include "jobs/update.h"
#include "records/config.h"
#include "service/service.h"

namespace gux {
namespace {

constexpr char kPortalUsage[] = "Portal base URL, e.g. https://portal.example.com";
constexpr char kTokenPrefix[] = "gux_enr_";

// The value of environment variable k when non-empty, else d.
std::string envOr(const std::string& k, const std::string& d) {
  return orDefault(getEnv(k), d);
}

// Parses options or ends the process: status 0 for help, 2 for a bad option.
std::vector<std::string> parseOrExit(OptionSet& set, const std::vector<std::string>& args) {
  auto r = set.parse(args);
  if (r.outcome == OptionSet::Outcome::kOk) return r.rest;
  std::string text = r.outcome == OptionSet::Outcome::kError ? r.error + "\n" : "";
  text += set.usage();
  std::fputs(text.c_str(), stderr);
  std::exit(r.outcome == OptionSet::Outcome::kHelp ? 0 : 2);
}

int runInstall(const std::vector<std::string>& args) {
  std::string portal = envOr("GUX_PORTAL", "");
  std::string token;
  std::string bypass = envOr("GUX_VERCEL_BYPASS", "");
  OptionSet set("install");
  set.addString("portal", &portal, kPortalUsage);
  set.addString("token", &token,
                std::string("Enrollment token (") + kTokenPrefix + "...) for first enroll");
  set.addString("bypass", &bypass, "Vercel protection-bypass secret (protected staging only)");
  parseOrExit(set, args);
  if (portal.empty()) log::fatal("install: --portal is required");
  if (Error err = installService(trimRight(portal, '/'), token, bypass)) {
    log::fatal(err.message());
  }
  std::printf("Gux Agent service installed and started.\n");
  return 0;
}

int runCommand(const std::string& command) {
  if (command == "run") {
    if (isWindowsService()) {
      if (Error err = runService()) log::fatal(err.message());
      return 0;
    }
    cleanupOld();
    Error err = runFromConfigLoop(nullptr);
    if (err && !err.is(errRestart)) log::fatal(err.message());
    return 0;
  }
  if (command == "tray") {
    if (Error err = runTray()) log::fatal(err.message());
    return 0;
  }
  if (command == "__installui") {
    runInstallUI();
    return 0;
  }
  if (command == "uninstall") {
    RemovalDecision gate = checkRemovalGate();
    if (!gate.Allowed) {
      printRemovalRefusal(gate.Reason);
      std::exit(1);
    }
    log::info("removal allowed: " + gate.Reason);
    if (Error err = uninstallService()) log::fatal(err.message());
    std::printf("Gux Agent service uninstalled.\n");
    return 0;
  }
  // "__removeself": the removal without the gate, for the detached helper.
  if (Error err = uninstallService()) log::fatal(err.message());
  return 0;
}

int runConsole(const std::vector<std::string>& args) {
  std::string portal = envOr("GUX_PORTAL", "");
  std::string token = envOr("GUX_TOKEN", "");
  std::string statePath = "gux-agent-state.json";
  std::string bypass = envOr("GUX_VERCEL_BYPASS", "");
  bool collect = false;
  bool once = false;
  OptionSet set(args.empty() ? "gux-agent" : args[0]);
  set.addString("portal", &portal, kPortalUsage);
  set.addString("token", &token,
                std::string("Enrollment token (") + kTokenPrefix + "...), first run only");
  set.addString("state", &statePath, "Agent state file path (console mode)");
  set.addBool("collect", &collect,
              "Inventory installed protection products, print, and exit (no portal)");
  set.addBool("once", &once, "Run a single check-in and exit");
  set.addString("bypass", &bypass,
                "Vercel protection-bypass secret (protected preview/staging only)");
  parseOrExit(set, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

  if (collect) {
    Inventory inv = Collect();
    wire::OrderedJson out = wire::OrderedJson::object();
    out["services"] = inv.states;
    out["vendor_ids"] = wire::toJson(inv.vendorIds);
    std::printf("%s\n", wire::encodeIndented(out).c_str());
    return 0;
  }
  if (!portal.empty()) {
    cleanupOld();
    Config cfg{trimRight(portal, '/'), token, bypass};
    Error err = runLoop(cfg, statePath, once, nullptr);
    if (err.is(errRestart)) {
      std::printf("Updated \xe2\x80\x94 re-run the agent to use the new build.\n");
      return 0;
    }
    if (err) log::fatal(err.message());
    return 0;
  }
  handleBareLaunch();
  return 0;
}

int agentMain(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : "";
  if (first == "-v" || first == "version" || first == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (first == "install") return runInstall(std::vector<std::string>(args.begin() + 2, args.end()));
  for (const char* command : {"run", "tray", "uninstall", "__installui", "__removeself"}) {
    if (first == command) return runCommand(first);
  }
  return runConsole(args);
}

}  // namespace
}  // namespace gux

int main(int argc, char** argv) {
  // Before anything loads a system DLL that is not a known one.
  gux::restrictDllSearchToSystem();
  return gux::agentMain(gux::commandLineArgs(argc, argv));
}
