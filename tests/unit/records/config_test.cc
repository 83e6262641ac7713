// The configuration and state records and the directories they live in.
#include "records/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fileio.h"
#include "support/contains.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::TempDir;

TEST(SecretsInMessages, BrokenFilesDoNotLeakTheirContent) {
  TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir / "config.json",
                               "{\"portal\":\"https://p\",\"token\":\"gux_enr_SECRET\",\"bypass\":"
                               "\"BYPASS_SECRET\"",
                               kModePrivate));
  auto cfg = loadConfig(dir.path);
  ASSERT_TRUE(cfg.err);
  EXPECT_FALSE(testing::contains(cfg.err.message(), "SECRET")) << cfg.err.message();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Directories, OnlyTheDataDirectoryAndNewOnesGetOurMode) {
  TempDir dir;
  // An existing directory named by -state keeps its mode.
  ASSERT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
  chmod((dir / "private").c_str(), 0700);
  saveState(dir / "private/state.json", State{"d", "c", 5});
  EXPECT_EQ(modeOf(dir / "private"), 0700u);
  EXPECT_TRUE(pathExists(dir / "private/state.json"));

  // Directories the agent creates get 0755.
  saveState(dir / "new/deeper/state.json", State{"d", "c", 5});
  EXPECT_EQ(modeOf(dir / "new/deeper"), 0755u);

  // The data directory gets its mode even when someone made it before.
  ASSERT_EQ(mkdir((dir / "GuxAgent").c_str(), 0777), 0);
  chmod((dir / "GuxAgent").c_str(), 0777);
  ASSERT_FALSE(saveConfig(dir / "GuxAgent", {"https://p", "t", ""}));
  EXPECT_EQ(modeOf(dir / "GuxAgent"), 0755u);
  EXPECT_EQ(modeOf(dir / "GuxAgent/config.json"), 0600u);
}

}  // namespace
}  // namespace gux
