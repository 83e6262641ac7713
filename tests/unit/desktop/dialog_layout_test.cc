// The native notice's layout at the DPIs of common screens.
#include "desktop/dialog_layout.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

// Each screen's DPI paired with the whole layout expected there, so one comparison checks every
// size, rectangle and number.
struct LayoutCase {
  int dpi;
  DialogLayout want;
};

class DialogLayoutAt : public ::testing::TestWithParam<LayoutCase> {};

// Compared as a whole with ==, so a change to any single field of DialogLayout shows up here.
TEST_P(DialogLayoutAt, ScalesEverySizePositionAndFont) {
  EXPECT_EQ(dialogLayout(GetParam().dpi), GetParam().want);
}

// Every field scales by dpi/96 and is rounded to the nearest value. At 120 the body's bottom of
// 150 becomes 187.5, rounded to 188, and the button's width of 90 becomes 112.5, rounded to 113
// (400 to 513); 7 becomes 8.75, rounded to 9.
INSTANTIATE_TEST_SUITE_P(Screens, DialogLayoutAt,
                         ::testing::Values(
                             // 100 %: the design sizes. The OK button is 90 x 30 at 320, 132.
                             LayoutCase{96,
                                        {440,
                                         210,
                                         {0, 0, 440, 56},
                                         {20, 0, 440, 56},
                                         {20, 72, 420, 150},
                                         {320, 132, 410, 162},
                                         16,
                                         7}},
                             // 200 %: exactly doubled.
                             LayoutCase{192,
                                        {880,
                                         420,
                                         {0, 0, 880, 112},
                                         {40, 0, 880, 112},
                                         {40, 144, 840, 300},
                                         {640, 264, 820, 324},
                                         32,
                                         14}},
                             // 150 %.
                             LayoutCase{144,
                                        {660,
                                         315,
                                         {0, 0, 660, 84},
                                         {30, 0, 660, 84},
                                         {30, 108, 630, 225},
                                         {480, 198, 615, 243},
                                         24,
                                         11}},
                             // 125 %: halves round up (210 * 1.25 = 262.5).
                             LayoutCase{120,
                                        {550,
                                         263,
                                         {0, 0, 550, 70},
                                         {25, 0, 550, 70},
                                         {25, 90, 525, 188},
                                         {400, 165, 513, 203},
                                         20,
                                         9}},
                             // No DPI known: 96.
                             LayoutCase{0,
                                        {440,
                                         210,
                                         {0, 0, 440, 56},
                                         {20, 0, 440, 56},
                                         {20, 72, 420, 150},
                                         {320, 132, 410, 162},
                                         16,
                                         7}}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           // Gives each instance a name such as dpi96 or dpi0, so a failure names
                           // the screen it was on.
                           return "dpi" + std::to_string(info.param.dpi);
                         });

// Worked values: 1 at 144 is 1.5, rounded to 2; 3 at 120 is 3.75, rounded to 4; 2 at 120 is 2.5,
// rounded to 3; -3 at 120 is -3.75, rounded to -4. Halves go away from zero and negatives round by
// their size, as MulDiv does.
TEST(DialogLayout, ScalesLikeMulDiv) {
  struct {
    int value, dpi, want;
  } cases[] = {{1, 144, 2}, {3, 120, 4}, {2, 120, 3}, {-3, 120, -4}, {0, 192, 0}, {7, 96, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(scaleToDpi(c.value, c.dpi), c.want) << c.value << " at " << c.dpi;
  }
}

}  // namespace
}  // namespace gux
