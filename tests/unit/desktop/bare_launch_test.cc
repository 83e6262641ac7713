// The install flows of a double-clicked copy, with what the user is told.
#include "desktop/bare_launch.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

// Every outcome of the install flow, with what the user is told.
struct FlowWorld {
  std::optional<StampConfig> stamp;
  bool installed = false;
  bool elevated = false;
  Error elevateErr;
  Error installErr;
  std::vector<std::string> events;

  InstallFlowOps ops() {
    return {[this] { events.push_back("hide"); },
            [this] { return stamp; },
            [this] { return installed; },
            [this] { return elevated; },
            [this](const std::string& arg) {
              events.push_back("elevate " + arg);
              return elevateErr;
            },
            [this](const std::string& p, const std::string& t, const std::string& b) {
              events.push_back("install " + p + "|" + t + "|" + b);
              return installErr;
            },
            [this](const std::string& title, const std::string& msg) {
              events.push_back("notice " + title + ": " + msg);
            }};
  }
};

TEST(InstallFlow, Table) {
  const StampConfig cfg{"https://p", "sec"};
  const std::string already =
      "notice Gux Agent: The Gux agent is already installed on this machine.";
  const std::string success = "notice Gux Agent: Gux agent installed successfully.";
  struct Case {
    const char* name;
    bool installUI;
    std::optional<StampConfig> stamp;
    bool elevated;
    bool installed;
    Error elevateErr;
    Error installErr;
    std::vector<std::string> events;
  } cases[] = {
      {"bare, unstamped",
       false,
       std::nullopt,
       true,
       true,
       {},
       {},
       {"hide",
        "notice Gux Agent: Gux managed endpoint software.\n\nPlease install it using the "
        "installer provided by Gux."}},
      {"bare, installed", false, cfg, false, true, {}, {}, {"hide", already}},
      {"bare, not elevated", false, cfg, false, false, {}, {}, {"hide", "elevate __installui"}},
      {"bare, prompt refused",
       false,
       cfg,
       false,
       false,
       Error::make("The operation was canceled by the user."),
       {},
       {"hide", "elevate __installui",
        "notice Gux Agent: Could not request administrator rights.\n\nThe operation was canceled "
        "by the user."}},
      {"bare, elevated",
       false,
       cfg,
       true,
       false,
       {},
       {},
       {"hide", "install https://p||sec", success}},
      {"bare, elevated, install fails",
       false,
       cfg,
       true,
       false,
       {},
       Error::make("copy binary: x"),
       {"hide", "install https://p||sec", "notice Gux Agent: Install failed.\n\ncopy binary: x"}},
      {"__installui, unstamped",
       true,
       std::nullopt,
       false,
       false,
       {},
       {},
       {"hide", "notice Gux Agent: Install configuration is missing from this download."}},
      {"__installui, installed", true, cfg, false, true, {}, {}, {"hide", already}},
      {"__installui, elevation not checked",
       true,
       StampConfig{"https://p", ""},
       false,
       false,
       {},
       {},
       {"hide", "install https://p||", success}},
  };
  for (const auto& c : cases) {
    FlowWorld w;
    w.stamp = c.stamp;
    w.elevated = c.elevated;
    w.installed = c.installed;
    w.elevateErr = c.elevateErr;
    w.installErr = c.installErr;
    if (c.installUI) {
      runInstallUI(w.ops());
    } else {
      handleBareLaunch(w.ops());
    }
    EXPECT_EQ(w.events, c.events) << c.name;
  }
}

}  // namespace
}  // namespace gux
