// The shared pieces: error values, log lines, UTF conversion, SHA-256, the
// program runner's quoting and exit texts, paths and atomic file writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "error.h"
#include "fileio.h"
#include "log.h"
#include "process.h"
#include "sha256.h"
#include "temp_dir.h"
#include "text.h"

namespace gux {
namespace {

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error sentinel = Error::make("restart required to apply update");
  Error wrapped = wrap("download", wrap("swap", sentinel));
  EXPECT_EQ(wrapped.message(), "download: swap: restart required to apply update");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_EQ(wrapped.cause().cause().message(), sentinel.message());
  // Same text, different error: identity decides, not the message.
  EXPECT_FALSE(Error::make(sentinel.message()).is(sentinel));
  EXPECT_FALSE(wrap("ctx", Error()));
  EXPECT_TRUE(Error().ok());
}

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

TEST(Text, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff"
       "b",
       u"a\uFFFDb"},                            // stray byte
      {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xe2\x82", u"\uFFFD\uFFFD"},            // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(utf16ToUtf8(u"x\U0001F600\u00e9"), "x\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(Sha256, KnownDigestsAndIncremental) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
}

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

TEST(Paths, JoinAndDir) {
  EXPECT_EQ(joinPath("/var/lib", "state.json"), "/var/lib/state.json");
  EXPECT_EQ(joinPath("/var/lib/", "state.json"), "/var/lib/state.json");
  EXPECT_EQ(joinPath("", "state.json"), "state.json");
  EXPECT_EQ(dirName("gux-agent-state.json"), ".");
  EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dirName("/c.json"), "/");
  EXPECT_EQ(dirName("a//b.json"), "a");
  EXPECT_EQ(baseName("/a/b/c.json"), "c.json");
}

class FileIo : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path;
};

TEST_F(FileIo, AtomicWriteReplacesWithModeAndLeavesNoTemporaries) {
  std::string path = joinPath(dir_, "state.json");
  ASSERT_FALSE(writeFileAtomic(path, "first", kModePrivate));
  ASSERT_FALSE(writeFileAtomic(path, "second", kModePrivate));
  EXPECT_EQ(readFile(path).value, "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string shared = joinPath(dir_, "tray.json");
  ASSERT_FALSE(writeFileAtomic(shared, "{}", kModeShared));
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(FileIo, WriteIntoMissingDirectoryFailsAndMakeDirsCreatesWithMode) {
  std::string deep = joinPath(joinPath(dir_, "a"), "b");
  EXPECT_TRUE(writeFileAtomic(joinPath(deep, "x"), "x", kModeShared));
  ASSERT_FALSE(makeDirs(deep, kModeDirectory));
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(makeDirs(deep, kModeDirectory));  // existing: fine
  EXPECT_TRUE(readFile(joinPath(deep, "missing")).err);
}

}  // namespace
}  // namespace gux
