// Whose console window hideConsoleWindow may hide.
#include <gtest/gtest.h>

#include "desktop/winui.h"

namespace gux {
namespace {

TEST(ConsoleWindow, HiddenOnlyWhenThisProcessOwnsIt) {
  struct Case {
    const char* what;
    ConsoleFacts facts;
    bool owns;
  } cases[] = {
      {"double-click: a console of its own", {true, 1, 40, 40}, true},
      {"double-click, owner named otherwise by the host", {true, 1, 7, 40}, true},
      {"an administrator's cmd", {true, 2, 12, 40}, false},
      {"a cmd that names this process owner", {true, 2, 40, 40}, false},
      {"no process list: the window's owner decides", {true, 0, 40, 40}, true},
      {"no process list, someone else's window", {true, 0, 12, 40}, false},
      {"no process list, no owner", {true, 0, 0, 0}, false},
      {"no window (detached, or a terminal)", {false, 1, 0, 40}, false},
  };
  // The table shows the rule: a process list of one means this process owns the window, whatever
  // the third and fourth values are; two or more never do, even if they match; with no list the
  // third and fourth decide, and a zero there never counts; with no window there is nothing to
  // own.
  for (const auto& c : cases) EXPECT_EQ(ownsConsoleWindow(c.facts), c.owns) << c.what;
}

}  // namespace
}  // namespace gux
