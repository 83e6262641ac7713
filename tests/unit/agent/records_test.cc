// The loop's records: written only when changed, and tidied of stale temporaries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <set>

#include "agent/removal.h"
#include "base/fileio.h"
#include "records/config.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(Records, UnchangedRecordsAreNotRewritten) {
  TempDir dir;
  writeTrayState(dir.path, {true, "0.1.11"});
  writeRemovalPolicy(dir.path, {true, false});
  ino_t tray = inodeOf(dir / "tray.json");
  ino_t removal = inodeOf(dir / "removal.json");
  writeTrayState(dir.path, {true, "0.1.11"});
  writeRemovalPolicy(dir.path, {true, false});
  EXPECT_EQ(inodeOf(dir / "tray.json"), tray);
  EXPECT_EQ(inodeOf(dir / "removal.json"), removal);
  // A change is written, by replacement.
  writeRemovalPolicy(dir.path, {false, false});
  EXPECT_NE(inodeOf(dir / "removal.json"), removal);
  EXPECT_EQ(readFile(dir / "removal.json").value, R"({"protection":false,"authorized":false})");
}

TEST(Records, StaleTemporaryFilesAreRemovedOnTheNextWrite) {
  TempDir dir;
  const std::string records[] = {"state.json", "tray.json", "removal.json"};
  auto age = [&](const std::string& name, time_t secondsAgo) {
    ASSERT_FALSE(writeFileAtomic(dir / name, "half", kModeShared));
    time_t then = time(nullptr) - secondsAgo;
    utimbuf times{then, then};
    ASSERT_EQ(utime((dir / name).c_str(), &times), 0);
  };
  // A writer that is gone: a child that has ended and been collected.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string live = std::to_string(getppid());

  for (const auto& r : records) age(r + ".tmp-4242-0", 86400);
  age("state.json.tmp-" + std::to_string(gone) + "-3", 5);  // young, but its writer is gone
  age("tray.json.tmp-" + live + "-7", 5);                   // a write that may still be going on
  age("tray.json.tmp-" + live + "x-7", 5);  // no process id to go by: age alone decides
  age("notes.json.tmp-1-1", 86400);         // not one of these records
  age("tray.json.bak", 86400);              // not a temporary file
  age("removal.jsonx.tmp-1-1", 86400);      // another name

  saveState(dir / "state.json", State{"d", "c", 5});
  writeTrayState(dir.path, {false, "0.1.11"});
  writeRemovalPolicy(dir.path, {false, false});
  writeRemovalPolicy(dir.path, {false, false});  // unchanged: still tidies up

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"state.json", "tray.json", "removal.json",
                                         "tray.json.tmp-" + live + "-7",
                                         "tray.json.tmp-" + live + "x-7", "notes.json.tmp-1-1",
                                         "tray.json.bak", "removal.jsonx.tmp-1-1"}));
}

}  // namespace
}  // namespace gux
