// Copying a file as the installation copies the agent: anew, never through
// what is at the destination, and never onto itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileio.h"
#include "records/config.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

class CopyFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"gux-copy"};
  const std::string dir_ = tmp_.path;
};

TEST_F(CopyFileTest, CopiesAndReplaces) {
  std::string src = joinPath(dir_, "a.bin"), dst = joinPath(dir_, "b.bin");
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(writeFileAtomic(src, data, kModePrivate));
  ASSERT_FALSE(writeFileAtomic(dst, std::string(500000, 'x'), kModePrivate));
  ASSERT_FALSE(copyFile(src, dst));
  EXPECT_EQ(readFile(dst).value, data);
  struct stat st {};
  ASSERT_EQ(stat(joinPath(dir_, "c.bin").c_str(), &st), -1);
  ASSERT_FALSE(copyFile(src, joinPath(dir_, "c.bin")));
  ASSERT_EQ(stat(joinPath(dir_, "c.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(CopyFileTest, OntoItselfFailsAndLeavesTheFileWhole) {
  std::string src = joinPath(dir_, "gux-agent.exe");
  ASSERT_FALSE(writeFileAtomic(src, "MZ the agent", kModeDirectory));
  ASSERT_EQ(link(src.c_str(), joinPath(dir_, "hard-link.exe").c_str()), 0);
  for (const std::string& dst : {src, dir_ + "/./gux-agent.exe", joinPath(dir_, "hard-link.exe")}) {
    Error err = copyFile(src, dst);
    ASSERT_TRUE(err) << dst;
    EXPECT_EQ(err.message(),
              "copy " + src + " to " + dst + ": source and destination are the same file");
    EXPECT_EQ(readFile(src).value, "MZ the agent") << dst;
  }
}

TEST_F(CopyFileTest, MissingSourceOrUnwritableDestination) {
  std::string missing = joinPath(dir_, "missing.exe");
  Error err = copyFile(missing, joinPath(dir_, "out.exe"));
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(pathExists(joinPath(dir_, "out.exe")));

  std::string src = joinPath(dir_, "in.exe");
  ASSERT_FALSE(writeFileAtomic(src, "data", kModePrivate));
  std::string badDst = joinPath(joinPath(dir_, "no-such-dir"), "out.exe");
  err = copyFile(src, badDst);
  EXPECT_EQ(err.message(), "open " + badDst + ": No such file or directory");
}

}  // namespace
}  // namespace gux
