// New private directories, and removing a tree without following its links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/fileio.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

namespace fs = std::filesystem;

// lstat makes a link report its own mode. 07777 keeps the setuid, setgid and sticky bits, and
// failure reads as 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for one scope.
struct Umask {
  // umask returns the previous mask, which the destructor restores.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

class Dirs : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"gux-dirs"};
  const std::string dir_ = tmp_.path;
};

// Under umasks 0, 022 and 077, each directory gets exactly the requested mode, so the umask has no
// effect. The name is the 12-character prefix followed only by digits, and no name is ever reused.
TEST_F(Dirs, AUniqueDirIsNewAndHasExactlyItsMode) {
  std::set<std::string> made;
  for (mode_t mask : {0000, 0022, 0077}) {
    Umask scoped(mask);
    for (unsigned mode : {0700u, 0755u}) {
      auto r = createUniqueDir(dir_, "gux-install-", mode);
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(dirName(r.value), dir_);
      std::string name = baseName(r.value);
      EXPECT_TRUE(name.starts_with("gux-install-")) << name;
      EXPECT_GT(name.size(), 12u) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789", 12), std::string::npos) << name;
      EXPECT_TRUE(fs::is_directory(r.value));
      EXPECT_EQ(modeOf(r.value), mode) << "umask " << mask;
      EXPECT_TRUE(made.insert(r.value).second) << "reused " << r.value;
    }
  }

  // With a missing parent, the error names the path it tried: "mkdir " plus the parent plus the
  // prefix.
  auto missing = createUniqueDir(dir_ + "/missing", "gux-install-", 0700);
  EXPECT_TRUE(missing.err.message().starts_with("mkdir " + dir_ + "/missing/gux-install-"))
      << missing.err.message();
}

// createNewDir must fail on any existing name, whether a directory, a file, a link to a directory
// or a dangling link, and change nothing.
TEST_F(Dirs, ANewDirNeverTakesOverAnExistingName) {
  // Names someone else holds already: each is refused and left as it was.
  const std::string outside = dir_ + "/outside";
  fs::create_directory(outside);
  chmod(outside.c_str(), 0777);
  const std::string plantedDir = dir_ + "/dir", plantedFile = dir_ + "/file";
  fs::create_directory(plantedDir);
  chmod(plantedDir.c_str(), 0777);
  ASSERT_FALSE(writeFileAtomic(plantedFile, "planted", 0666));
  fs::create_directory_symlink(outside, dir_ + "/link");
  fs::create_directory_symlink(dir_ + "/nowhere", dir_ + "/dangling");

  for (const char* name : {"dir", "file", "link", "dangling"}) {
    std::string path = dir_ + "/" + name;
    Error err = createNewDir(path, 0700);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.message().starts_with("mkdir " + path + ": ")) << err.message();
  }
  EXPECT_EQ(modeOf(plantedDir), 0777u);
  EXPECT_EQ(readFile(plantedFile).value, "planted");
  EXPECT_EQ(modeOf(outside), 0777u);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link"));
  // The dangling link's target was not created, so mkdir did not follow the link.
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));

  // A free name is created with exactly the requested mode.
  ASSERT_FALSE(createNewDir(dir_ + "/fresh", 0700));
  EXPECT_EQ(modeOf(dir_ + "/fresh"), 0700u);
}

// removeTree unlinks links instead of descending into them, and it also removes the 0400 read-only
// file.
TEST_F(Dirs, RemoveTreeTakesLinksAwayAndLeavesWhatTheyPointTo) {
  // Something the tree's links point to, which must survive.
  const std::string keep = dir_ + "/keep";
  fs::create_directories(keep + "/inner");
  ASSERT_FALSE(writeFileAtomic(keep + "/inner/precious", "precious", 0644));

  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/a/b/c");
  ASSERT_FALSE(writeFileAtomic(tree + "/a/b/c/file", "x", 0400));
  ASSERT_FALSE(writeFileAtomic(tree + "/top", "y", 0600));
  fs::create_directory_symlink(keep, tree + "/dir-link");
  fs::create_directory_symlink(keep, tree + "/a/b/deep-link");
  fs::create_symlink(keep + "/inner/precious", tree + "/file-link");
  fs::create_symlink(dir_ + "/nowhere", tree + "/dangling");

  // Success comes back as an empty Error.
  ASSERT_FALSE(removeTree(tree));
  EXPECT_FALSE(pathExists(tree));
  EXPECT_EQ(readFile(keep + "/inner/precious").value, "precious");

  // A tree that is itself a link: the link goes, not what it names.
  fs::create_directory_symlink(keep, dir_ + "/top-link");
  // A link passed as the tree root is itself removed, and its target is kept.
  ASSERT_FALSE(removeTree(dir_ + "/top-link"));
  EXPECT_FALSE(pathExists(dir_ + "/top-link"));
  EXPECT_EQ(readFile(keep + "/inner/precious").value, "precious");

  // Nothing there is nothing to do.
  EXPECT_FALSE(removeTree(dir_ + "/never-made"));
}

}  // namespace
}  // namespace gux
