// An answer whose body is cut short counts as a failure, not as an empty answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/runner.h"
#include "base/fileio.h"
#include "portal/client.h"
#include "support/portal_double.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

TEST(CutAnswer, CheckinCutBeforeItsBodyKeepsTheSettings) {
  testing::TempDir tmp("gux-cut");
  const std::string dir = tmp.path;
  std::string statePath = dir + "/state.json";
  LoopFlags flags;
  testing::PortalDouble portal;
  portal.control("config", {{"trayVisible", true}, {"uninstallProtection", true}});
  Config cfg{portal.url(), "gux_enr_cut", ""};
  ASSERT_FALSE(runLoop(cfg, statePath, true, nullptr, flags));
  const std::string tray = readFile(dir + "/tray.json").value;
  const std::string removal = readFile(dir + "/removal.json").value;
  ASSERT_NE(removal.find("true"), std::string::npos) << removal;

  // The status line and headers arrive, then the connection closes: before any
  // byte of the body, and in the middle of it.
  for (int dropAfter : {0, 20}) {
    portal.control("respond", {{"route", "checkin"},
                               {"status", 200},
                               {"body", R"({"checkinIntervalSec":30,"config":{}})"},
                               {"drop_after_bytes", dropAfter}});
    Client client;
    client.Portal = portal.url();
    State st = loadState(statePath);
    auto resp = client.Checkin(st.Credential, "0.1.11", "online");
    EXPECT_FALSE(resp.ok()) << dropAfter;
    EXPECT_NE(resp.err.message().find("reading body"), std::string::npos) << resp.err.message();

    portal.control("respond", {{"route", "checkin"},
                               {"status", 200},
                               {"body", R"({"checkinIntervalSec":30,"config":{}})"},
                               {"drop_after_bytes", dropAfter}});
    EXPECT_FALSE(runLoop(cfg, statePath, true, nullptr, flags));
    EXPECT_EQ(readFile(dir + "/tray.json").value, tray) << dropAfter;
    EXPECT_EQ(readFile(dir + "/removal.json").value, removal) << dropAfter;
  }
}

}  // namespace
}  // namespace gux
