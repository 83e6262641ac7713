// The install flows of a double-clicked copy, with what the user is told.
#include "desktop/bare_launch.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

// A stand-in for the executable's own file: some bytes and, when stamped, the stamp.
std::string imageWith(const std::optional<StampConfig>& stamp) {
  // The stamp is appended after the executable's bytes in its framed form, so an unstamped image
  // is just those bytes and the flow finds no configuration in it.
  std::string exe = "MZ pretend executable";
  return stamp ? exe + frameStamp(stampJson(*stamp)) : exe;
}

// Every outcome of the install flow, with what the user is told.
struct FlowWorld {
  // Held as a Result so that a case can make reading the program's own file fail instead of
  // returning bytes.
  Result<std::string> image = imageWith(std::nullopt);
  bool installed = false;
  bool elevated = false;
  Error elevateErr;
  Error installErr;
  // Copied into ops.stampPortals; most cases leave it empty, and the flow then goes on past the
  // portal check.
  std::string allowed;
  // Every call the flow makes is logged here in order, and each case compares the whole list, so
  // an extra, missing or reordered call fails the case.
  std::vector<std::string> events;

  // Each lambda captures this, so the returned ops read whatever the fields hold when the flow
  // calls them, and the FlowWorld must outlive that call.
  InstallFlowOps ops() {
    InstallFlowOps ops{[this] { events.push_back("hide"); },
                       [this] { return image; },
                       [this] {
                         // The query is logged too, so the cases can show that an unstamped copy
                         // or a refused portal never gets as far as asking.
                         events.push_back("installed?");
                         return installed;
                       },
                       [this] { return elevated; },
                       [this](const std::string& arg) {
                         // A non-empty elevateErr is how a refused or failed administrator prompt
                         // is modelled; an empty one means the prompt was started and this process
                         // stops there.
                         events.push_back("elevate " + arg);
                         return elevateErr;
                       },
                       [this](std::string_view img, const std::string& p, const std::string& t,
                              const std::string& b) {
                         // The copy installed is the image the stamp was read from.
                         EXPECT_EQ(img, image.value);
                         events.push_back("install " + p + "|" + t + "|" + b);
                         return installErr;
                       },
                       [this](const std::string& title, const std::string& msg) {
                         events.push_back("notice " + title + ": " + msg);
                       }};
    // Set after construction because it is not one of the positional callbacks above.
    ops.stampPortals = allowed;
    return ops;
  }
};

TEST(InstallFlow, Table) {
  const StampConfig cfg{"https://p", "sec"};
  const std::string already =
      "notice Gux Agent: The Gux agent is already installed on this machine.";
  const std::string success = "notice Gux Agent: Gux agent installed successfully.";
  const std::string notAllowed =
      "notice Gux Agent: This download names a portal this build of the Gux agent does not "
      "allow:\n\nhttps://p";
  struct Case {
    const char* name;
    bool installUI;
    std::optional<StampConfig> stamp;
    bool elevated;
    bool installed;
    Error elevateErr;
    Error installErr;
    std::vector<std::string> events;
    // Defaulted so that only the portal cases have to set it.
    std::string allowed = "";
    // A default Error counts as false in the ternary below, so the image is read normally unless a
    // case gives an error.
    Error readErr = {};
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
      {"bare, installed", false, cfg, false, true, {}, {}, {"hide", "installed?", already}},
      {"bare, not elevated",
       false,
       cfg,
       false,
       false,
       {},
       {},
       {"hide", "installed?", "elevate __installui"}},
      {"bare, prompt refused",
       false,
       cfg,
       false,
       false,
       Error::make("The operation was canceled by the user."),
       {},
       {"hide", "installed?", "elevate __installui",
        "notice Gux Agent: Could not request administrator rights.\n\nThe operation was canceled "
        "by the user."}},
      {"bare, elevated",
       false,
       cfg,
       true,
       false,
       {},
       {},
       {"hide", "installed?", "install https://p||sec", success}},
      {"bare, elevated, install fails",
       false,
       cfg,
       true,
       false,
       {},
       Error::make("copy binary: x"),
       {"hide", "installed?", "install https://p||sec",
        "notice Gux Agent: Install failed.\n\ncopy binary: x"}},
      {"bare, own file unreadable",
       false,
       cfg,
       true,
       false,
       {},
       {},
       {"hide",
        "notice Gux Agent: Gux managed endpoint software.\n\nPlease install it using the "
        "installer provided by Gux."},
       "",
       Error::make("read x.exe: not the file this program runs from")},
      {"__installui, unstamped",
       true,
       std::nullopt,
       false,
       false,
       {},
       {},
       {"hide", "notice Gux Agent: Install configuration is missing from this download."}},
      {"__installui, installed", true, cfg, false, true, {}, {}, {"hide", "installed?", already}},
      {"__installui, elevation not checked",
       true,
       StampConfig{"https://p", ""},
       false,
       false,
       {},
       {},
       {"hide", "installed?", "install https://p||", success}},
      {"__installui, own file replaced",
       true,
       cfg,
       true,
       false,
       {},
       {},
       {"hide",
        "notice Gux Agent: Install failed.\n\nread x.exe: not the file this program runs from"},
       "",
       Error::make("read x.exe: not the file this program runs from")},
      // A stamp naming a portal the build does not list: refused before anything else.
      {"bare, portal not allowed",
       false,
       cfg,
       false,
       false,
       {},
       {},
       {"hide", notAllowed},
       "https://portal.example.com;.example.net"},
      {"__installui, portal not allowed",
       true,
       cfg,
       true,
       false,
       {},
       {},
       {"hide", notAllowed},
       ".example.net"},
      {"bare, portal allowed",
       false,
       cfg,
       true,
       false,
       {},
       {},
       {"hide", "installed?", "install https://p||sec", success},
       "https://portal.example.com;https://p"},
  };
  // A fresh world for each case, so no events or settings carry over from the one before.
  for (const auto& c : cases) {
    FlowWorld w;
    // With readErr set the image is the error and not bytes: the bare launch then answers as it
    // does for an unstamped copy, while __installui reports "Install failed." with the read error.
    w.image = c.readErr ? Result<std::string>(c.readErr) : Result<std::string>(imageWith(c.stamp));
    w.elevated = c.elevated;
    w.installed = c.installed;
    w.elevateErr = c.elevateErr;
    w.installErr = c.installErr;
    w.allowed = c.allowed;
    // The table shows how the two entries differ: runInstallUI never asks about elevation and
    // installs straight away ("elevation not checked"), whereas handleBareLaunch asks for
    // elevation with "__installui" when the process is not elevated.
    if (c.installUI) {
      runInstallUI(w.ops());
    } else {
      handleBareLaunch(w.ops());
    }
    // The case name is streamed so that a failure shows which row broke.
    EXPECT_EQ(w.events, c.events) << c.name;
  }
}

}  // namespace
}  // namespace gux
