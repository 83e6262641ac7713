// Paths, atomic file writes, access lists, the data directory made safe and
// files created anew.
#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace gux {
namespace {

// joinPath adds a separator only when the base lacks one, and an empty base gives the name alone.
// dirName gives "." without a slash, "/" for a root-level file, and drops repeated slashes.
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

// The second write replaces the first. Private means 0600 and shared means 0644. Two entries in
// the directory prove no temporary files are left behind.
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
  // writeFileAtomic does not create missing directories and returns an error. makeDirs creates the
  // whole chain at 0755 and succeeds if it already exists.
  EXPECT_TRUE(writeFileAtomic(joinPath(deep, "x"), "x", kModeShared));
  ASSERT_FALSE(makeDirs(deep, kModeDirectory));
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(makeDirs(deep, kModeDirectory));  // existing: fine
  // Reading a missing file sets err.
  EXPECT_TRUE(readFile(joinPath(deep, "missing")).err);
}

// protectedSddl builds a protected DACL (D:P). SYSTEM and Administrators always get full access,
// and a non-empty writer SID gets full access right after them. Users get read for shared, read
// and execute for program or directory modes, and nothing for the private modes. Directories add
// OICI inheritance to every entry.
TEST(AccessLists, ProtectedListForEachModeAndWriter) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    unsigned mode;
    bool directory;
    std::string writer;  // empty: SYSTEM or an elevated administrator writes
    std::string sddl;
  } cases[] = {
      {kModePrivate, false, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {kModePrivateProgram, false, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {kModeShared, false, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"},
      {kModeProgram, false, "", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)"},
      {kModeDirectory, true, "", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)"},
      {kModePrivate, false, user, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")"},
      {kModeShared, false, user, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")(A;;FR;;;BU)"},
      {kModeDirectory, true, user,
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")(A;OICI;FRFX;;;BU)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protectedSddl(c.mode, c.directory, c.writer), c.sddl)
        << std::oct << c.mode << " " << c.writer;
  }
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// lstat reports a link's own inode; 0 if the path is missing.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The write is not atomic. chmod afterwards sets the exact mode, regardless of the umask.
void put(const std::string& path, std::string_view data, unsigned mode) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

// A data directory someone made before the installation, with what they left
// in it, and a folder of theirs outside it that links lead to.
class PlantedDataDir : public FileIo {
 protected:
  // The outside folder, its 0666 file and the 0777 data directory are chmod'ed after creation
  // because mkdir's mode is masked by the umask.
  void SetUp() override {
    ASSERT_EQ(mkdir(outside_.c_str(), 0777), 0);
    chmod(outside_.c_str(), 0777);
    put(outside_ + "/theirs.txt", "their file", 0666);
    ASSERT_EQ(mkdir(data_.c_str(), 0777), 0);
    chmod(data_.c_str(), 0777);
  }

  const std::string outside_ = joinPath(dir_, "outside");
  const std::string data_ = joinPath(dir_, "GuxAgent");
};

// With a link in the data directory's place, makeDataDir refuses. The outside folder keeps its
// mode, its file keeps its mode, and nothing is added to it.
TEST_F(PlantedDataDir, ALinkInItsPlaceIsRefusedAndNothingGoesThrough) {
  std::filesystem::remove(data_);
  ASSERT_EQ(symlink(outside_.c_str(), data_.c_str()), 0);
  Error err = makeDataDir(data_);
  EXPECT_EQ(err.message(),
            "data directory " + data_ +
                " is a link (junction or symbolic link): remove it and install again");
  EXPECT_EQ(modeOf(outside_), 0777u);
  EXPECT_EQ(modeOf(outside_ + "/theirs.txt"), 0666u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_), {}), 1);
}

// The callback picks each file's mode by name, and directories, including sub, get 0755. The hard
// link and both symbolic links are removed rather than chmod'ed, so the outside file keeps 0666
// and its text.
TEST_F(PlantedDataDir, WhatItHoldsGetsOurModesAndLinksGo) {
  put(data_ + "/config.json", "planted", 0666);
  put(data_ + "/gux-agent.exe", "MZ planted", 0777);
  ASSERT_EQ(mkdir((data_ + "/sub").c_str(), 0777), 0);
  chmod((data_ + "/sub").c_str(), 0777);
  put(data_ + "/sub/deeper.json", "x", 0666);
  // Changing these would change the files they lead to.
  ASSERT_EQ(link((outside_ + "/theirs.txt").c_str(), (data_ + "/hard.txt").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/theirs.txt").c_str(), (data_ + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (data_ + "/dir-link").c_str()), 0);

  ASSERT_FALSE(makeDataDir(data_, [](std::string_view name) {
    return name == "gux-agent.exe" ? kModeProgram : kModePrivate;
  }));
  EXPECT_EQ(modeOf(data_), 0755u);
  EXPECT_EQ(modeOf(data_ + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(data_ + "/gux-agent.exe"), 0755u);
  EXPECT_EQ(modeOf(data_ + "/sub"), 0755u);
  EXPECT_EQ(modeOf(data_ + "/sub/deeper.json"), 0600u);
  for (const char* gone : {"/hard.txt", "/file-link", "/dir-link"}) {
    EXPECT_FALSE(pathExists(data_ + gone)) << gone;
  }
  EXPECT_EQ(modeOf(outside_), 0777u);
  EXPECT_EQ(modeOf(outside_ + "/theirs.txt"), 0666u);
  EXPECT_EQ(readFile(outside_ + "/theirs.txt").value, "their file");
}

// Missing parents are created, and the data directory defaults to 0755.
TEST_F(PlantedDataDir, AMissingOneIsCreatedWithItsParents) {
  std::string fresh = joinPath(joinPath(dir_, "ProgramData"), "GuxAgent");
  ASSERT_FALSE(makeDataDir(fresh));
  EXPECT_EQ(modeOf(fresh), 0755u);
}

// Whatever held the name before, the result is a new file containing "ours" at 0755. The outside
// file is never touched.
TEST_F(FileIo, AFileCreatedAnewNeverWritesThroughWhatHeldTheName) {
  std::string theirs = joinPath(dir_, "theirs.txt");
  put(theirs, "their file", 0666);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file", [](const std::string& p) { put(p, "planted", 0666); }},
      {"a hard link", [&](const std::string& p) { link(theirs.c_str(), p.c_str()); }},
      {"a symbolic link", [&](const std::string& p) { symlink(theirs.c_str(), p.c_str()); }},
  };
  for (const Case& c : cases) {
    std::string path = joinPath(dir_, std::string("new-") + c.name);
    c.plant(path);
    // Held open, the old file keeps its inode number from being reused.
    std::string old = readFile(path).value;
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat heldStat {};
    fstat(held, &heldStat);
    auto out = createFileAnew(path, kModeProgram);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.err.message();
    ASSERT_FALSE(out.value->write("ours"));
    ASSERT_FALSE(out.value->close());
    EXPECT_EQ(readFile(path).value, "ours") << c.name;
    EXPECT_EQ(modeOf(path), 0755u) << c.name;
    // In the "nothing" case open fails, so held is negative and the identity checks are skipped.
    if (held >= 0) {
      // A different inode, while the held descriptor still reads the old bytes, proves the old
      // file was replaced, not written through.
      EXPECT_NE(inodeOf(path), heldStat.st_ino) << c.name;
      char buf[64];
      ssize_t n = pread(held, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), old) << c.name;
      close(held);
    }
  }
  EXPECT_EQ(readFile(theirs).value, "their file");
  EXPECT_EQ(modeOf(theirs), 0666u);
}

// sameFile compares file identity. Other spellings of a path, hard links and symbolic links all
// resolve to one file, but equal content does not. A missing path never matches, not even itself.
TEST(SameFile, OneFileHoweverItIsNamed) {
  testing::TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir / "a.exe", "agent", kModeProgram));
  ASSERT_FALSE(writeFileAtomic(dir / "b.exe", "agent", kModeProgram));
  ASSERT_EQ(link((dir / "a.exe").c_str(), (dir / "hard.exe").c_str()), 0);
  ASSERT_EQ(symlink((dir / "a.exe").c_str(), (dir / "soft.exe").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir / "a.exe", dir / "a.exe", true},
      {dir / "a.exe", dir.path + "/./a.exe", true},
      {dir / "a.exe", dir / "hard.exe", true},
      {dir / "a.exe", dir / "soft.exe", true},
      {dir / "a.exe", dir / "b.exe", false},  // the same bytes, another file
      {dir / "a.exe", dir / "missing.exe", false},
      {dir / "missing.exe", dir / "missing.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace gux
