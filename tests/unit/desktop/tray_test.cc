// The tray's reading of tray.json.
#include "desktop/tray.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(Tray, WhatTrayJsonAsks) {
  // read stands for what reading tray.json gave, either an error or the parsed state; shown is the
  // version the tray should display.
  struct Case {
    const char* name;
    Result<TrayState> read;
    TrayAction action;
    std::string shown;
  } cases[] = {
      {"unreadable", Result<TrayState>(Error::make("open: missing")), TrayAction::kKeep, "0.1.11"},
      {"hidden", TrayState{false, "0.1.11"}, TrayAction::kQuit, "0.1.11"},
      {"hidden, other version", TrayState{false, "0.1.12"}, TrayAction::kQuit, "0.1.12"},
      {"visible, empty version", TrayState{true, ""}, TrayAction::kKeep, "0.1.11"},
      {"same version", TrayState{true, "0.1.11"}, TrayAction::kShow, "0.1.11"},
      {"newer", TrayState{true, "0.1.12"}, TrayAction::kRelaunch, "0.1.12"},
      {"older", TrayState{true, "0.1.9"}, TrayAction::kRelaunch, "0.1.9"},
      {"white space", TrayState{true, " 0.1.11"}, TrayAction::kRelaunch, " 0.1.11"},
  };
  // The table shows the rule: an unreadable file or an empty version keeps the tray as it is and
  // shows 0.1.11; hidden quits; otherwise the same string shows the tray, and any other string
  // relaunches, even an older one or one with a leading space, since versions are compared as
  // plain strings.
  for (const auto& c : cases) {
    EXPECT_EQ(trayActionFor(c.read), c.action) << c.name;
    EXPECT_EQ(displayedVersion(c.read), c.shown) << c.name;
  }
  EXPECT_EQ(trayTooltip("0.1.12"), "Gux Agent v0.1.12");
  const std::string title = trayVersionTitle("0.1.12");
  // The name and the version are separated by two spaces, a two-byte UTF-8 character and two
  // spaces, so "v" sits at 9 + 2 + 2 + 2 = 15 and the number starts at 16.
  EXPECT_EQ(title, "Gux Agent  \xc2\xb7  v0.1.12");
  EXPECT_EQ(title.find("0.1.12"), 16u);
}

}  // namespace
}  // namespace gux
