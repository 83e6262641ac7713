// The program runner: quoting, exit texts, captured output.
#include "base/process.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(Process, WindowsQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no blank: left alone
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // trailing backslash doubled
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},      // backslashes before a quote
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.out) << c.in;
}

TEST(Process, ExitStatusText) {
  EXPECT_EQ(exitStatusText(1), "exit status 1");
  EXPECT_EQ(exitStatusText(1603), "exit status 1603");
  EXPECT_EQ(exitStatusText(0xFFFF), "exit status 65535");
  EXPECT_EQ(exitStatusText(0x10000), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005), "exit status 0xc0000005");
}

TEST(Process, RunCapturesMergedTrimmedOutput) {
  auto r = runProgram("sh", {"-c", "printf '  out\\n'; printf 'err\\n' >&2; exit 0"});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "out\nerr");

  auto failed = runProgram("sh", {"-c", "echo nope; exit 3"});
  EXPECT_EQ(failed.err.message(), "exit status 3");
  EXPECT_EQ(failed.value, "nope");

  auto missing = runProgram("no-such-program-here", {});
  EXPECT_EQ(missing.err.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Process, RunPassesArgumentsUnchangedAndNoInput) {
  auto r = runProgram("sh", {"-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "", "\"q\""});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "a b||\"q\"|");
}

}  // namespace
}  // namespace gux
