// Paths and atomic file writes.
#include "base/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace gux {
namespace {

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
