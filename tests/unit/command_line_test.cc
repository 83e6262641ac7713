// The agent's command line, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fileio.h"
#include "base/options.h"
#include "base/sha256.h"
#include "records/config.h"
#include "support/agent_process.h"
#include "support/portal_double.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::AgentRun;

// Runs the agent with args in dir, with only the given environment.
AgentRun runAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& dir, const std::string& bin = GUX_AGENT_BIN) {
  std::vector<std::string> fullEnv = env;
  fullEnv.push_back("PATH=/usr/bin:/bin");
  fullEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
  return testing::runProcess(bin, args, fullEnv, dir);
}

class CommandLine : public ::testing::Test {
 protected:
  AgentRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runAgent(args, env, dir_);
  }
  testing::TempDir tmp_{"gux-cli"};
  const std::string dir_ = tmp_.path;
};

TEST_F(CommandLine, VersionCommandsAndStatuses) {
  for (const char* v : {"-v", "version", "--version"}) {
    AgentRun r = run({v, "ignored"});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "0.1.11\n") << v;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  } cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"--help"}, 0, "-portal string"},
      {{"-bogus"}, 2, "option provided but not defined: -bogus"},
      {{"-once=maybe"}, 2, "invalid boolean value \"maybe\" for -once"},
      {{"-portal"}, 2, "option needs an argument: -portal"},
      {{"install"}, 1, "install: --portal is required"},
      {{"install", "-token", "t"}, 1, "install: --portal is required"},
      {{"install", "-x"}, 2, "Usage of install:"},
      {{"run"}, 1, "config.json"},
  };
  for (const auto& c : cases) {
    AgentRun r = run(c.args, {"ProgramData=" + dir_, "GUX_TOKEN=tok"});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

// Each command asked for its usage prints it and does nothing else; the
// overview lists every command, the options, the environment and the files.
TEST_F(CommandLine, HelpTable) {
  const std::string data = dir_ + "/GuxAgent";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outHas;
  } cases[] = {
      {{"help"},
       {"  version ", "  run ", "  tray ", "  install ", "  uninstall ", "  status ", "  help ",
        "  __installui ", "  __removeself ", "  -portal string", "  -collect\n", "GUX_PORTAL ",
        "GUX_TOKEN ", "GUX_VERCEL_BYPASS ", "data directory     " + data + "\n",
        data + "/agent.log"}},
      {{"/?"}, {"Commands:\n", "GUX_TOKEN "}},
      {{"-?"}, {"Commands:\n", "GUX_TOKEN "}},
      {{"help", "status"}, {"Usage: gux-agent status\n", "3 otherwise"}},
      {{"help", "install"}, {"Usage: gux-agent install -portal URL", "Options:\n  -bypass string"}},
      {{"install", "--help"}, {"Usage: gux-agent install -portal URL", "  -token string"}},
      {{"install", "-h"}, {"Usage: gux-agent install", "  -portal string"}},
      {{"install", "/?"}, {"Usage: gux-agent install", "  -upgrade\n"}},
  };
  for (auto& c : cases) {
    AgentRun r = run(c.args, {"ProgramData=" + dir_});
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    for (const auto& want : c.outHas) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.args[0] << ": " << want << "\n" << r.out;
    }
  }
  // Every command, the hidden ones too, with a spelling of help each (the removal with every
  // one): its usage, nothing done (run would fail without config.json, uninstall would
  // remove, tray would show the icon).
  const std::vector<std::string> helps = {"--help", "-h", "-help", "/?", "-?"};
  std::vector<std::pair<std::string, std::string>> asked;
  for (const char* command : {"version", "-v", "--version", "run", "tray", "install", "uninstall",
                              "status", "__installui", "__removeself", "__watchupdate", "__card"}) {
    asked.emplace_back(command, helps[asked.size() % helps.size()]);
  }
  for (const auto& help : helps) asked.emplace_back("uninstall", help);
  for (const auto& [command, help] : asked) {
    AgentRun r = run({command, help}, {"ProgramData=" + dir_, "GUX_PORTAL=https://p.example"});
    std::string name = command[0] == '-' ? "version" : command;
    EXPECT_EQ(r.status, 0) << command << " " << help << ": " << r.err;
    EXPECT_EQ(r.out.rfind("Usage: gux-agent " + name, 0), 0u) << command << " " << help << r.out;
    EXPECT_EQ(r.err, "") << command << " " << help;
  }
  EXPECT_FALSE(pathExists(data)) << "a command asked for help acted";
}

TEST_F(CommandLine, StatusAndRefusalsTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outHas;
    std::string errHas;
  } cases[] = {
      // No service here: reported, exit 3, every missing record said as such.
      {{"status"}, 3, "service:        not installed (GuxAgent)\n", ""},
      {{"status"}, 3, "portal:         unknown (config.json missing)\n", ""},
      {{"status", "now"}, 2, "", "status: unexpected argument \"now\""},
      {{"uninstall", "--force"}, 2, "", "uninstall: unexpected argument \"--force\""},
      {{"help", "bogus"}, 2, "", "help: unknown command \"bogus\""},
      {{"install", "-portal", "http://portal.example.com", "-token", "gux_enr_x"},
       1,
       "",
       "install: portal \"http://portal.example.com\": not an https:// URL"},
      {{"install", "-portal", "http://u:Hidden9@portal.example.com", "-token", "gux_enr_x"},
       1,
       "",
       "install: portal \"http://***@portal.example.com\""},
      {{"install", "-portal", "portal.example.com/x"},
       1,
       "",
       "install: portal \"portal.example.com/x\": not an https:// URL"},
      {{"install", "-portal", "https://portal.example.com"},
       1,
       "",
       "install: --token is required for a first installation"},
  };
  for (const auto& c : cases) {
    AgentRun r = run(c.args, {"ProgramData=" + dir_, "GUX_TOKEN=gux_enr_env"});
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << c.args.back() << ": " << r.out;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err.find("Hidden9"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(pathExists(dir_ + "/GuxAgent")) << "a refused install wrote into the data directory";
}

TEST_F(CommandLine, UsageNeverShowsSecretsFromTheEnvironment) {
  AgentRun r = run({"-h"}, {"GUX_TOKEN=gux_enr_Hidden1", "GUX_VERCEL_BYPASS=Hidden2"});
  EXPECT_EQ(r.err.find("Hidden"), std::string::npos) << r.err;
  for (const char* help : {"help", "install"}) {
    r = run({help, "--help"}, {"GUX_TOKEN=gux_enr_Hidden1", "GUX_VERCEL_BYPASS=Hidden2",
                               "GUX_PORTAL=https://Hidden3.example"});
    EXPECT_EQ(r.out.find("Hidden"), std::string::npos) << r.out;
  }
}

TEST_F(CommandLine, ConsoleAgentRunsOnceAgainstThePortal) {
  testing::PortalDouble portal;
  // "VERSION" is no command: options parsing stops there, and the environment's portal is used.
  AgentRun r = run({"-once", "VERSION", "-portal", "ignored"},
                   {"GUX_PORTAL=" + portal.url() + "/", "GUX_TOKEN=gux_enr_env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("enrolled as device dev-1"), std::string::npos) << r.err;
  auto enroll = portal.requests("enroll");
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(testing::PortalDouble::header(enroll[0], "Authorization"), "Bearer gux_enr_env");
  EXPECT_TRUE(pathExists(dir_ + "/gux-agent-state.json"));
  EXPECT_TRUE(pathExists(dir_ + "/tray.json"));

  // A failed enrollment in once mode is a fatal log.
  portal.respond("enroll", 500, "down");
  AgentRun failed = run({"-portal", portal.url(), "-once", "-state", "other.json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("/api/agent/enroll -> 500: down"), std::string::npos) << failed.err;
}

TEST_F(CommandLine, OfferedBuildReplacesTheAgentAndAGoodCheckinCleansUp) {
  testing::PortalDouble portal;
  const std::string build = readFile(GUX_AGENT_BIN).value;
  const std::string exe = dir_ + "/agent-copy";
  ASSERT_FALSE(writeFileAtomic(exe, build, kModeProgram));
  // Still a runnable program, told apart by its tail.
  const std::string offered = build + "\n-- build 0.1.12 --\n";
  portal.addFile("/files/gux-agent-0.1.12", offered);
  portal.control("update", {{"version", "0.1.12"},
                            {"sha256", sha256Hex(offered)},
                            {"url", portal.url() + "/files/gux-agent-0.1.12"}});

  AgentRun r = runAgent({"-portal", portal.url(), "-token", "gux_enr_x", "-once"}, {}, dir_, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated \xe2\x80\x94 re-run the agent to use the new build.\n");
  EXPECT_NE(r.err.find(" updated to 0.1.12; restarting\n"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(exe).value, offered);
  EXPECT_EQ(readFile(dir_ + "/gux-agent.old").value, build);

  // The previous build stays while the new one cannot reach the portal, and
  // goes after its first good check-in.
  portal.respond("enroll", 500, "down");
  r = runAgent({"-portal", portal.url(), "-token", "gux_enr_x", "-once", "-state", "other.json"},
               {}, dir_, exe);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(pathExists(dir_ + "/gux-agent.old"));
  portal.control("update", nullptr);
  r = runAgent({"-portal", portal.url(), "-token", "gux_enr_x", "-once", "-state", "other.json"},
               {}, dir_, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(pathExists(dir_ + "/gux-agent.old"));
  portal.control("update", {{"version", "0.1.12"},
                            {"sha256", sha256Hex(offered)},
                            {"url", portal.url() + "/files/gux-agent-0.1.12"}});

  // "run" outside the service manager ends quietly after an update.
  Config cfg{portal.url(), "gux_enr_x", ""};
  ASSERT_FALSE(saveConfig(dir_ + "/GuxAgent", cfg));
  r = runAgent({"run"}, {"ProgramData=" + dir_}, dir_, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" updated to 0.1.12; restarting\n"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir_ + "/gux-agent.old").value, offered);
}

TEST(Options, SyntaxTable) {
  struct Case {
    std::vector<std::string> args;
    OptionSet::Outcome outcome;
    std::string portal;
    bool once;
    size_t rest;
  } cases[] = {
      {{"-portal", "p"}, OptionSet::Outcome::kOk, "p", false, 0},
      {{"--portal=p", "-once"}, OptionSet::Outcome::kOk, "p", true, 0},
      {{"-once=false", "-portal=a=b"}, OptionSet::Outcome::kOk, "a=b", false, 0},
      {{"-once", "false"}, OptionSet::Outcome::kOk, "", true, 1},  // "false" ends the options
      {{"--", "-once"}, OptionSet::Outcome::kOk, "", false, 1},
      {{"-", "-once"}, OptionSet::Outcome::kOk, "", false, 2},
      {{"word", "-once"}, OptionSet::Outcome::kOk, "", false, 2},
      {{"-portal="}, OptionSet::Outcome::kOk, "", false, 0},
      {{"-help"}, OptionSet::Outcome::kHelp, "", false, 0},
      {{"---portal", "p"}, OptionSet::Outcome::kError, "", false, 0},
      {{"-=x"}, OptionSet::Outcome::kError, "", false, 0},
  };
  for (const auto& c : cases) {
    std::string portal;
    bool once = false;
    OptionSet set("t");
    set.addString("portal", &portal, "Portal");
    set.addBool("once", &once, "Once");
    auto r = set.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    if (c.outcome != OptionSet::Outcome::kOk) continue;
    EXPECT_EQ(portal, c.portal) << c.args[0];
    EXPECT_EQ(once, c.once) << c.args[0];
    EXPECT_EQ(r.rest.size(), c.rest) << c.args[0];
  }
}

}  // namespace
}  // namespace gux
