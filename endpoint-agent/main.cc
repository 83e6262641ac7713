// The process entry: the first argument picks the role, from one table of commands.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/removal.h"
#include "agent/runner.h"
#include "base/fileio.h"
#include "base/host.h"
#include "base/log.h"
#include "base/options.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "desktop/bare_launch.h"
#include "desktop/dialog.h"
#include "desktop/tray.h"
#include "desktop/webview.h"
#include "desktop/winui.h"
#include "diagnose/bundle.h"
#include "diagnose/diagnostics.h"
#include "diagnose/doctor.h"
#include "diagnose/status.h"
#include "jobs/detect.h"
#include "records/config.h"
#include "service/handler.h"
#include "service/install.h"
#include "service/install_check.h"
#include "service/uninstall.h"
#include "service/update_watch.h"

namespace gux {
namespace {

constexpr char kPortalUsage[] = "Portal base URL, e.g. https://portal.example.com";
constexpr char kTokenPrefix[] = "gux_enr_";

using Args = std::vector<std::string>;

// The value of environment variable k when non-empty, else d.
std::string envOr(const std::string& k, const std::string& d) {
  return orDefault(getEnv(k), d);
}

// Parses options or ends the process: status 0 for help, 2 for a bad option.
Args parseOrExit(OptionSet& set, const Args& args) {
  auto r = set.parse(args);
  if (r.outcome == OptionSet::Outcome::kOk) return r.rest;
  std::string text = r.outcome == OptionSet::Outcome::kError ? r.error + "\n" : "";
  text += set.usage();
  std::fputs(text.c_str(), stderr);
  std::exit(r.outcome == OptionSet::Outcome::kHelp ? 0 : 2);
}

// A failed install or uninstall ends as before, and is also written to
// agent.log and the Event Log: an installer package that runs the command
// shows nothing of its standard error.
[[noreturn]] void failCommand(EventId id, std::string_view area, const std::string& message) {
  recordCommandFailure(id, message.starts_with(area) ? message : std::string(area) + message);
  log::fatal(message);
}
[[noreturn]] void failInstall(const std::string& message) {
  failCommand(EventId::kInstallFailed, "install: ", message);
}
[[noreturn]] void failUninstall(const std::string& message) {
  failCommand(EventId::kUninstallFailed, "uninstall: ", message);
}

// After a command: show its usage instead of running it.
bool isHelpWord(std::string_view a) {
  return a == "-h" || a == "--help" || a == "-help" || a == "/?" || a == "-?";
}
// In place of a command: the whole usage.
bool isOverviewWord(std::string_view a) {
  return a == "help" || a == "/?" || a == "-?";
}

// What a command does with arguments after its name (other than a help word).
enum class Extra {
  kRefused,  // nothing is done: the removal is never run with an argument it would ignore
  kIgnored,
  kOwn,  // the command reads them itself
};

// One command: its usage texts, and what runs it with the whole command line.
struct Command {
  const char* name;
  const char* arguments;  // after the name in the usage line
  const char* summary;    // the overview's line
  const char* details;    // added by `<command> --help`
  bool internal;          // started by the agent itself
  Extra extra;
  int (*run)(const Args& args);
};

int runVersion(const Args&);
int runRun(const Args&);
int runTrayCommand(const Args&);
int runInstall(const Args& args);
int runUninstall(const Args&);
int runStatus(const Args&);
int runDoctor(const Args& args);
int runDiagnostics(const Args& args);
int runHelp(const Args& args);
int runInstallUi(const Args&);
int runRemoveSelf(const Args&);
int runWatchUpdate(const Args& args);
int runCard(const Args& args);

constexpr Command kCommands[] = {
    {"version", "", "Print the agent's version (also -v, --version)", "", false, Extra::kIgnored,
     runVersion},
    {"run", "", "Run the agent from the installed configuration (the service's command)",
     "Started by the service manager it runs as the GuxAgent service; from a console it runs\n"
     "the same loop in the foreground, from config.json in the data directory.\n",
     false, Extra::kIgnored, runRun},
    {"tray", "", "Show the tray icon in this session while the portal asks for it",
     "The service starts it in the user's session; it quits when the portal hides the tray.\n",
     false, Extra::kIgnored, runTrayCommand},
    {"install", "-portal URL [-token TOKEN] [-bypass SECRET] [-upgrade]",
     "Install and start the GuxAgent service (administrators)",
     "Copies this executable into the data directory, writes config.json and starts the\n"
     "service. The portal must be an https:// URL (http:// only to a loopback host); a first\n"
     "installation needs an enrollment token unless the build carries one. -upgrade moves an\n"
     "installed agent to this build and keeps its configuration.\n",
     false, Extra::kOwn, runInstall},
    {"uninstall", "", "Remove the service and its files, when the removal gate allows it",
     "Refused (exit status 1) while the portal keeps uninstall protection on, removal is not\n"
     "authorized in the portal and a Gux-managed protection product is still installed.\n",
     false, Extra::kRefused, runUninstall},
    {"status", "", "Show the service's state, the installed build and the local settings",
     "Shows no secret. Exit status 0 when the service runs, 3 otherwise.\n", false, Extra::kRefused,
     runStatus},
    {"doctor", "[-json]", "Check everything the agent needs on this PC",
     "Prints one line per check, PASS, WARN or FAIL, its name and why, and changes nothing:\n"
     "no record written, no check-in, no job. Run elevated it checks everything; without\n"
     "administrator rights a check it cannot make is a WARN. Exit status 0 when nothing\n"
     "failed, 1 otherwise.\n",
     false, Extra::kOwn, runDoctor},
    {"diagnostics", "[-o FILE]", "Write a zip file for a support request, without secrets",
     "Holds the doctor's report, the status, the log, the records with every secret replaced\n"
     "by ***, the service's configuration, the agent's events, the proxy and the Windows\n"
     "version. By default gux-diagnostics-<computer>-<UTC time>.zip in the current folder;\n"
     "readable by administrators only. An existing FILE is replaced only when it is such a\n"
     "bundle.\n",
     false, Extra::kOwn, runDiagnostics},
    {"help", "[COMMAND]", "Show this text, or a command's usage (also /?, -?)", "", false,
     Extra::kOwn, runHelp},
    {"__installui", "", "The elevated half of a downloaded copy's install",
     "Started through the elevation prompt by a double-clicked download; installs from its\n"
     "stamp and tells the outcome in a notice.\n",
     true, Extra::kIgnored, runInstallUi},
    {"__removeself", "", "The removal the portal asked for, without the removal gate",
     "Started by the service's own removal job.\n", true, Extra::kIgnored, runRemoveSelf},
    {kWatchUpdateCommand, "SECONDS", "Put the previous build back unless the new one checks in",
     "Started by the service from the previous build's file before it restarts onto a\n"
     "self-update.\n",
     true, Extra::kIgnored, runWatchUpdate},
    {"__card", "FOLDER EVENT", "A notice's web card, in a process of its own",
     "Started by a notice; shows the card of the request in FOLDER and signals EVENT once it\n"
     "shows.\n",
     true, Extra::kIgnored, runCard},
};

// The command a first argument names, aliases included.
const Command* findCommand(std::string_view name) {
  if (name == "-v" || name == "--version") name = "version";
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The arguments after the command's name.
Args afterCommand(const Args& args) {
  return args.size() > 2 ? Args(args.begin() + 2, args.end()) : Args{};
}

// --- usage texts ---------------------------------------------------------

// `<command> --help`: the usage line, the summary, the details and the options.
int printCommandUsage(const Command& c, const std::string& options = "") {
  std::string text = std::string("Usage: gux-agent ") + c.name;
  if (*c.arguments) text += std::string(" ") + c.arguments;
  text += std::string("\n\n") + c.summary + ".\n" + c.details;
  if (!options.empty()) text += "\nOptions:\n" + options;
  std::fputs(text.c_str(), stdout);
  return 0;
}

std::string commandList(bool internal) {
  std::string out;
  for (const Command& c : kCommands) {
    if (c.internal != internal) continue;
    std::string name = c.name;
    out +=
        "  " + name + std::string(name.size() < 15 ? 16 - name.size() : 2, ' ') + c.summary + "\n";
  }
  return out;
}

// `help`, `/?`, `-?`: every command, the console options, the environment and the files.
int printOverview(const OptionSet& consoleOptions) {
  const std::string dir = dataDir();
  std::string text = std::string("Gux Agent ") + kVersion +
                     ", the endpoint agent of the Gux portal.\n\n"
                     "Usage: gux-agent COMMAND [ARGUMENTS]\n"
                     "       gux-agent [OPTIONS]   the console agent (no portal: a downloaded "
                     "copy's install)\n\n"
                     "Commands:\n" +
                     commandList(false) + "Internal commands, started by the agent itself:\n" +
                     commandList(true) + "\nConsole options:\n" + consoleOptions.optionsText() +
                     "\nEnvironment:\n"
                     "  GUX_PORTAL         -portal when not given (console agent and install)\n"
                     "  GUX_TOKEN          -token when not given (console agent only)\n"
                     "  GUX_VERCEL_BYPASS  -bypass when not given (console agent and install)\n"
                     "\nFiles:\n"
                     "  data directory     " +
                     dir + "\n  log                " + joinPath(dir, kLogFile) +
                     " (the service's; a console agent logs to standard error)\n\n"
                     "`gux-agent COMMAND --help` shows a command's usage. Exit status: 0 done, "
                     "1 failed,\n2 bad arguments, 3 `status` found the service not running.\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

// A command given arguments it does not take: nothing is done.
[[noreturn]] void refuseArguments(const Command& c, const std::string& arg) {
  std::string text = std::string(c.name) + ": unexpected argument \"" + arg + "\"\n" +
                     "Usage: gux-agent " + c.name + "\n";
  std::fputs(text.c_str(), stderr);
  std::exit(2);
}

// --- the console agent's options -------------------------------------------

struct ConsoleSettings {
  std::string portal = envOr("GUX_PORTAL", "");
  std::string token = envOr("GUX_TOKEN", "");
  std::string statePath = "gux-agent-state.json";
  std::string bypass = envOr("GUX_VERCEL_BYPASS", "");
  bool collect = false;
  bool once = false;
};

OptionSet consoleOptions(const std::string& name, ConsoleSettings& s) {
  OptionSet set(name);
  set.addString("portal", &s.portal, kPortalUsage);
  set.addString("token", &s.token,
                std::string("Enrollment token (") + kTokenPrefix + "...), first run only");
  set.addString("state", &s.statePath, "Agent state file path (console mode)");
  set.addBool("collect", &s.collect,
              "Inventory installed protection products, print, and exit (no portal)");
  set.addBool("once", &s.once, "Run a single check-in and exit");
  set.addString("bypass", &s.bypass,
                "Vercel protection-bypass secret (protected preview/staging only)");
  return set;
}

// --- the commands ------------------------------------------------------------

int runVersion(const Args&) {
  std::printf("%s\n", kVersion);
  return 0;
}

int runRun(const Args&) {
  if (isWindowsService()) {
    if (Error err = runService()) log::fatal(err.message());
    return 0;
  }
  LoopFlags flags;
  Error err = runFromConfigLoop(nullptr, flags);
  if (err && !err.is(errRestart)) log::fatal(err.message());
  return 0;
}

int runTrayCommand(const Args&) {
  if (Error err = runTray()) log::fatal(err.message());
  return 0;
}

// What the stamped-install flow asks of the system.
InstallFlowOps installFlowOps() {
  return {hideConsoleWindow,
          readOwnExecutable,
          serviceInstalled,
          isElevated,
          relaunchElevated,
          installServiceFrom,
          notify};
}

int runInstallUi(const Args&) {
  runInstallUI(installFlowOps());
  return 0;
}

// `status`: the report on standard output; 0 when the service runs, 3 otherwise.
int runStatus(const Args&) {
  AgentFacts facts = gatherAgentFacts(dataDir());
  std::fputs(statusReport(facts).c_str(), stdout);
  return statusExitCode(facts);
}

// Parses a command's own options and returns what follows them; a help word
// first shows the command's usage instead (nullopt).
std::optional<Args> parseCommandOptions(const char* name, OptionSet& set, const Args& args) {
  const Args rest = afterCommand(args);
  if (!rest.empty() && isHelpWord(rest[0])) {
    printCommandUsage(*findCommand(name), set.optionsText());
    return std::nullopt;
  }
  return parseOrExit(set, rest);
}

// The same for a command that takes nothing after its options.
bool parseOnlyOptions(const char* name, OptionSet& set, const Args& args) {
  std::optional<Args> extra = parseCommandOptions(name, set, args);
  if (extra && !extra->empty()) refuseArguments(*findCommand(name), extra->front());
  return extra.has_value();
}

// `doctor [-json]`: the checks on standard output; 1 when one failed.
int runDoctor(const Args& args) {
  bool json = false;
  OptionSet set("doctor");
  set.addBool("json", &json, "Print the report as one JSON document");
  if (!parseOnlyOptions("doctor", set, args)) return 0;
  Examination e = examine(dataDir());
  std::string report = json ? doctorJson(e.checks, e.machine.elevated) : doctorText(e.checks);
  std::fputs(report.c_str(), stdout);
  return doctorExitCode(e.checks);
}

// `diagnostics [-o FILE]`: the support bundle; its path on standard output.
int runDiagnostics(const Args& args) {
  std::string out;
  OptionSet set("diagnostics");
  set.addString("o", &out, "Where to write the zip file (default: in the current folder)");
  if (!parseOnlyOptions("diagnostics", set, args)) return 0;
  if (out.empty()) out = defaultBundleName(hostName(), static_cast<int64_t>(std::time(nullptr)));
  const std::string dir = dataDir();
  Examination e = examine(dir);
  std::vector<BundleMember> members = {
      {"doctor.txt", doctorText(e.checks)},
      {"doctor.json", doctorJson(e.checks, e.machine.elevated)},
      {"status.txt", statusReport(e.agent)},
      {"service.txt", serviceConfigText(e.agent.service, e.machine.serviceConfig)},
      {"proxy.txt", proxyText(e.path)},
      {"windows.txt", e.machine.windowsVersion + "\n"},
  };
  if (Error err = writeDiagnostics(out, dir, std::move(members))) {
    log::fatal("diagnostics: " + err.message());
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

// `install --upgrade`, run by the MSI over an older package: nothing is
// required, and an empty value keeps the installed configuration's.
int runUpgrade(const std::string& portal, const std::string& token, const std::string& bypass,
               Installer by) {
  const std::string base = trimRight(portal, '/');
  if (!base.empty()) {
    if (Error err = checkPortalUrl(base)) failInstall("install: " + err.message());
  }
  if (Error err = upgradeService(base, token, bypass, by)) failInstall(err.message());
  std::printf("Gux Agent service upgraded to %s and started.\n", kVersion);
  return 0;
}

// No service and no config.json: nothing installed to keep settings from.
bool firstInstallation() {
  return !serviceInstalled() && !pathExists(configPath(dataDir()));
}

int runInstall(const Args& args) {
  std::string portal = envOr("GUX_PORTAL", "");
  std::string token;
  std::string bypass = envOr("GUX_VERCEL_BYPASS", "");
  OptionSet set("install");
  set.addString("portal", &portal, kPortalUsage);
  set.addString("token", &token,
                std::string("Enrollment token (") + kTokenPrefix + "...) for first enroll");
  set.addString("bypass", &bypass, "Vercel protection-bypass secret (protected staging only)");
  bool upgrade = false;
  bool msi = false;
  set.addBool("upgrade", &upgrade,
              "Move the installed agent to this build; empty values keep the installed ones");
  set.addBool("msi", &msi, "Run by the MSI package, which has its own Add/Remove Programs entry");
  if (!parseCommandOptions("install", set, args)) return 0;
  const Installer by = msi ? Installer::kMsi : Installer::kCommandLine;
  if (upgrade) return runUpgrade(portal, token, bypass, by);
  if (Error err = checkInstallOptions(trimRight(portal, '/'), token, firstInstallation())) {
    failInstall(err.message());
  }
  if (Error err = installService(trimRight(portal, '/'), token, bypass, by)) {
    failInstall(err.message());
  }
  std::printf("Gux Agent service installed and started.\n");
  return 0;
}

// The service is gone already (the portal's removal, or an earlier
// uninstall): what it left is cleaned and the removal succeeds, so an MSI
// removal does not fail for ever.
bool removedAlready() {
  auto registered = serviceRegistered();
  if (!registered.ok() || registered.value) return false;
  removeLeftovers();
  std::printf("Gux Agent service is not installed; nothing left to remove.\n");
  return true;
}

int runUninstall(const Args&) {
  if (removedAlready()) return 0;
  RemovalDecision gate = checkRemovalGate();
  if (!gate.Allowed) {
    recordCommandFailure(EventId::kUninstallRefused, "uninstall: refused: " + gate.Reason);
    printRemovalRefusal(gate.Reason);
    std::exit(1);
  }
  log::info("removal allowed: " + gate.Reason);
  if (Error err = uninstallService()) failUninstall(err.message());
  std::printf("Gux Agent service uninstalled.\n");
  return 0;
}

// The removal without the gate, for the detached helper.
int runRemoveSelf(const Args&) {
  if (Error err = uninstallService()) log::fatal(err.message());
  return 0;
}

int runWatchUpdate(const Args& args) {
  return runUpdateWatcher(args.size() > 2 ? args[2] : "");
}

// The web card's own process, started by the notice (desktop/dialog.h).
int runCard(const Args& args) {
  return runCardProcess(afterCommand(args));
}

// `help [COMMAND]` and its other spellings.
int runHelp(const Args& args) {
  if (args.size() < 3 || isHelpWord(args[2])) {
    ConsoleSettings unused;
    return printOverview(consoleOptions(args.empty() ? "gux-agent" : args[0], unused));
  }
  const Command* c = findCommand(args[2]);
  if (!c) {
    std::fputs(("help: unknown command \"" + args[2] + "\"; `gux-agent help` lists them\n").c_str(),
               stderr);
    return 2;
  }
  if (c->run == runInstall) return runInstall({args[0], "install", "--help"});
  return printCommandUsage(*c);
}

// No command: the console agent, or a downloaded copy's install.
int runConsole(const Args& args) {
  ConsoleSettings s;
  OptionSet set = consoleOptions(args.empty() ? "gux-agent" : args[0], s);
  parseOrExit(set, Args(args.begin() + (args.empty() ? 0 : 1), args.end()));

  if (s.collect) {
    Inventory inv = Collect();
    wire::OrderedJson out = wire::OrderedJson::object();
    out["services"] = inv.states;
    out["vendor_ids"] = wire::toJson(inv.vendorIds);
    std::printf("%s\n", wire::encodeIndented(out).c_str());
    return 0;
  }
  if (!s.portal.empty()) {
    Config cfg{trimRight(s.portal, '/'), s.token, s.bypass};
    LoopFlags flags;
    Error err = runLoop(cfg, s.statePath, s.once, nullptr, flags);
    if (err.is(errRestart)) {
      std::printf("Updated \xe2\x80\x94 re-run the agent to use the new build.\n");
      return 0;
    }
    if (err) log::fatal(err.message());
    return 0;
  }
  handleBareLaunch(installFlowOps());
  return 0;
}

int agentMain(const Args& args) {
  const std::string first = args.size() > 1 ? args[1] : "";
  if (isOverviewWord(first)) return runHelp(args);
  const Command* command = findCommand(first);
  if (!command) return runConsole(args);
  if (command->extra != Extra::kOwn && args.size() > 2) {
    if (isHelpWord(args[2])) return printCommandUsage(*command);
    if (command->extra == Extra::kRefused) refuseArguments(*command, args[2]);
  }
  return command->run(args);
}

}  // namespace
}  // namespace gux

int main(int argc, char** argv) {
  // Before anything loads a system DLL that is not a known one.
  gux::restrictDllSearchToSystem();
  // The notices' web view needs an apartment-threaded main thread.
  gux::enterUiApartment();
  return gux::agentMain(gux::commandLineArgs(argc, argv));
}
