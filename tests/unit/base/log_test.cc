// Log lines: their format, escaping, the fatal exit and rotation.
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/fileio.h"
#include "support/contains.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::contains;
using testing::TempDir;

TEST(Log, LineFormat) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(log::formatLine("enroll: boom", t), "2026/01/05 07:03:09 enroll: boom\n");
}

TEST(Log, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      log::fatal("install: --portal is required"), ::testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} install: --portal is required)");
}

TEST(LogLines, ControlCharactersAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"enrolled as device dev-1", "enrolled as device dev-1"},
      {"enrolled as device x\n2099/01/01 00:00:00 FORGED",
       "enrolled as device x\\n2099/01/01 00:00:00 FORGED"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul\0bell\a esc\x1b", 14), "nul\\x00bell\\x07 esc\\x1b"},
      {"Updated \xe2\x80\x94 re-run", "Updated \xe2\x80\x94 re-run"},
  };
  struct tm t {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  for (const auto& c : cases) {
    EXPECT_EQ(log::formatLine(c.message, t), "2026/12/16 00:00:00 " + c.written + "\n");
  }
}

TEST(LogLines, TheLogFileIsRotatedPast10MiB) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  ASSERT_FALSE(writeFileAtomic(path + ".1", "an older copy\n", kModeShared));
  ASSERT_FALSE(writeFileAtomic(path, std::string(log::kRotateBytes, 'o') + "\n", kModeShared));
  // The logger is process-wide: redirect it in a child of its own.
  EXPECT_EXIT(
      {
        if (log::redirectToFile(path)) std::exit(3);
        log::info("first line after the limit");
        log::info("second line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string rotated = readFile(path + ".1").value;
  EXPECT_EQ(rotated.size(), log::kRotateBytes + 1);
  std::string fresh = readFile(path).value;
  EXPECT_TRUE(contains(fresh, " first line after the limit\n")) << fresh;
  EXPECT_TRUE(contains(fresh, " second line\n")) << fresh;
  EXPECT_LT(fresh.size(), 200u);
}

}  // namespace
}  // namespace gux
