// The configuration and state records and the directories they live in.
#include "records/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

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

TEST(Directories, FilesFoundInTheDataDirectoryGetTheirModeByName) {
  struct Case {
    const char* name;
    unsigned mode;
  } cases[] = {
      {"config.json", 0600},   {"state.json", 0600},      {"gux-agent.exe", 0755},
      {"gux-agent.new", 0755}, {"gux-agent.old", 0755},   {"tray.json", 0644},
      {"removal.json", 0644},  {"allow-uninstall", 0644}, {"agent.log", 0644},
      {"agent.log.1", 0644},   {"agent.logx", 0600},      {"planted.txt", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(dataFileMode(c.name), c.mode) << c.name;

  TempDir dir;
  ASSERT_EQ(mkdir((dir / "GuxAgent").c_str(), 0777), 0);
  for (const Case& c : cases) {
    std::string path = dir / (std::string("GuxAgent/") + c.name);
    ASSERT_FALSE(writeFileAtomic(path, "x", 0666));
    chmod(path.c_str(), 0666);
  }
  ASSERT_FALSE(prepareDataDir(dir / "GuxAgent"));
  for (const Case& c : cases) {
    EXPECT_EQ(modeOf(dir / (std::string("GuxAgent/") + c.name)), c.mode) << c.name;
  }
}

TEST(Directories, PlantedLinksAreNotWrittenThrough) {
  TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir / "theirs", "their file", 0666));
  chmod((dir / "theirs").c_str(), 0666);
  auto theirsKept = [&] {
    EXPECT_EQ(readFile(dir / "theirs").value, "their file");
    EXPECT_EQ(modeOf(dir / "theirs"), 0666u);
  };
  ASSERT_EQ(mkdir((dir / "GuxAgent").c_str(), 0777), 0);
  ASSERT_EQ(link((dir / "theirs").c_str(), (dir / "GuxAgent/config.json").c_str()), 0);
  ASSERT_FALSE(saveConfig(dir / "GuxAgent", {"https://p", "t", ""}));
  theirsKept();
  EXPECT_TRUE(testing::contains(readFile(dir / "GuxAgent/config.json").value, "https://p"));
  EXPECT_EQ(modeOf(dir / "GuxAgent/config.json"), 0600u);

  // A link at a copy's destination goes; what it leads to stays.
  ASSERT_EQ(symlink((dir / "theirs").c_str(), (dir / "GuxAgent/gux-agent.exe").c_str()), 0);
  ASSERT_FALSE(writeFileAtomic(dir / "agent.exe", "MZ agent", kModePrivate));
  ASSERT_FALSE(copyFile(dir / "agent.exe", dir / "GuxAgent/gux-agent.exe"));
  theirsKept();
  struct stat st {};
  ASSERT_EQ(lstat((dir / "GuxAgent/gux-agent.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(dir / "GuxAgent/gux-agent.exe").value, "MZ agent");
}

TEST(MergeConfig, GivenValuesReplaceAndEmptyOnesKeep) {
  const Config installed{"https://old.example", "gux_enr_old", "old-bypass"};
  struct Case {
    Config given;
    Config want;
  };
  const Case cases[] = {
      {{"", "", ""}, installed},
      {{"https://new.example", "", ""}, {"https://new.example", "gux_enr_old", "old-bypass"}},
      {{"", "gux_enr_new", ""}, {"https://old.example", "gux_enr_new", "old-bypass"}},
      {{"", "", "new-bypass"}, {"https://old.example", "gux_enr_old", "new-bypass"}},
      {{"https://new.example", "gux_enr_new", "new-bypass"},
       {"https://new.example", "gux_enr_new", "new-bypass"}},
  };
  for (const Case& c : cases) {
    Config got = mergeConfig(installed, c.given);
    EXPECT_EQ(std::tie(got.Portal, got.Token, got.Bypass),
              std::tie(c.want.Portal, c.want.Token, c.want.Bypass))
        << c.given.Portal << "|" << c.given.Token << "|" << c.given.Bypass;
  }
  // Nothing installed to keep: only what is given.
  Config fresh = mergeConfig(Config{}, Config{"https://new.example", "", ""});
  EXPECT_EQ(std::tie(fresh.Portal, fresh.Token, fresh.Bypass),
            std::make_tuple(std::string("https://new.example"), std::string(), std::string()));
}

}  // namespace
}  // namespace gux
