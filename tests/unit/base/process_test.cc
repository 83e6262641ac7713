// The program runner: where programs run from, quoting, exit texts, captured output.
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/fileio.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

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

TEST(Process, BareNamesRunFromTheSystemDirectoryAndPathsAsGiven) {
  const std::string sys = "C:\\Windows\\system32";
  const std::string ownPowerShell = sys + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  struct Case {
    std::string program;
    bool powerShellFolder;  // whether Windows PowerShell's own folder holds it
    std::string want;
  } cases[] = {
      {"sc", true, sys + "\\sc.exe"},
      {"cmd", false, sys + "\\cmd.exe"},
      {"msiexec.exe", false, sys + "\\msiexec.exe"},
      {"powershell", true, ownPowerShell},
      {"powershell", false, sys + "\\powershell.exe"},
      {"C:\\Program Files\\Vendor\\uninstall.exe", true,
       "C:\\Program Files\\Vendor\\uninstall.exe"},
      {"C:\\Temp\\gux-installer-1.exe", false, "C:\\Temp\\gux-installer-1.exe"},
      {"C:/Tools/powershell.exe", true, "C:/Tools/powershell.exe"},
      {".\\sc.exe", false, ".\\sc.exe"},  // a directory given, even the current one
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& path) {
      return c.powerShellFolder && path == ownPowerShell;
    };
    EXPECT_EQ(programPathIn(c.program, sys, exists), c.want) << c.program;
  }
}

TEST(Process, CommandTextsNameSystemToolsByFullPath) {
  EXPECT_EQ(systemToolIn("C:\\Windows\\system32", "ping"), "C:\\Windows\\system32\\ping.exe");
  EXPECT_EQ(systemToolIn("C:\\Windows\\system32", "sc.exe"), "C:\\Windows\\system32\\sc.exe");
  // The POSIX stand-in has no system directory.
  EXPECT_EQ(systemToolIn("", "ping"), "ping");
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

TEST(Process, DurationsInMinutesAndSeconds) {
  using std::chrono::seconds;
  struct Case {
    long long secs;
    std::string text;
  } cases[] = {
      {0, "0s"},        {1, "1s"},         {30, "30s"},        {59, "59s"},
      {60, "1m0s"},      {90, "1m30s"},     {3599, "59m59s"},     {3600, "60m0s"},
      {3601, "60m1s"},   {5400, "90m0s"},   {90000, "1500m0s"},   {-90, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(seconds(c.secs)), c.text) << c.secs;
}

uint32_t pidIn(const std::string& path) {
  auto text = readFile(path);
  return text.ok() ? uint32_t(std::stoul(text.value)) : 0;
}

TEST(Process, AtItsLimitAProgramAndWhatItStartedAreEnded) {
  testing::TempDir tmp{"gux-limit"};
  // It says it started, starts a child that hangs, and hangs itself.
  auto r = runProgramWithin("sh",
                            {"-c", "echo $$ > " + (tmp / "pid") + "; sleep 300 & echo $! > " +
                                       (tmp / "child") + "; echo started; sleep 300"},
                            std::chrono::seconds(1));
  EXPECT_EQ(r.err.message(), "timed out after 1s");
  EXPECT_EQ(r.value.output, "started");
  for (const char* name : {"pid", "child"}) {
    uint32_t pid = pidIn(tmp / name);
    ASSERT_NE(pid, 0u) << name;
    EXPECT_TRUE(testing::goneSoon(pid)) << name << " " << pid;
  }
}

TEST(Process, WithinItsLimitARunGivesItsExitCode) {
  testing::TempDir tmp{"gux-limit"};
  auto failed = runProgramWithin("sh", {"-c", "echo '  nope '; echo err >&2; exit 3"},
                                 std::chrono::seconds(60));
  ASSERT_TRUE(failed.ok()) << failed.err.message();
  EXPECT_EQ(failed.value.output, "nope \nerr");
  EXPECT_EQ(failed.value.code, 3u);

  // Done when the program ends, though a child it left holds the output open.
  auto left =
      runProgramWithin("sh", {"-c", "sleep 300 & echo $! > " + (tmp / "child") + "; echo done"},
                       std::chrono::seconds(60));
  ASSERT_TRUE(left.ok()) << left.err.message();
  EXPECT_EQ(left.value.output, "done");
  EXPECT_EQ(left.value.code, 0u);
  uint32_t child = pidIn(tmp / "child");
  ASSERT_NE(child, 0u);
  kill(pid_t(child), SIGKILL);

  auto missing = runProgramWithin("no-such-program-here", {}, std::chrono::seconds(60));
  EXPECT_EQ(missing.err.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace gux
