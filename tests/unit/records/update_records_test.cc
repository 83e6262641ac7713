// The life of a self-update as its records keep it: each transition, what it
// leaves on disk, and the offer it refuses afterwards.
#include "records/update_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "base/fileio.h"
#include "records/config.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

// The offer every test records: version 0.1.12 with digest abcdef, replacing 0.1.11, not yet
// rolling back, in the field order the tie below checks.
const PendingUpdate kUpdate{"0.1.12", "abcdef", "0.1.11", false};

class UpdateLife : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test starts in an empty directory where
  // pending() and rejected() find nothing.
  testing::TempDir tmp_{"gux-update-life"};
  // Const, yet the tests write through it: the record methods are const members and keep their
  // state in files under tmp_, not in the object.
  const UpdateRecords records_{tmp_.path};
  // The running build, and the previous one a swap left beside it.
  const std::string exe_ = tmp_ / "gux-agent.exe";
  const std::string old_ = tmp_ / "gux-agent.old";
};

TEST_F(UpdateLife, RecordedPrivatelyAndRolledBackToARefusal) {
  EXPECT_FALSE(records_.pending());
  EXPECT_FALSE(records_.rejected());
  // recordSwap returns an Error that is false on success, like every other record writer asserted
  // false in these tests.
  ASSERT_FALSE(records_.recordSwap(kUpdate));
  auto pending = records_.pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(
      std::tie(pending->Version, pending->Sha256, pending->PreviousVersion, pending->RollingBack),
      std::make_tuple("0.1.12", "abcdef", "0.1.11", false));
  EXPECT_FALSE(records_.rollingBack());

  // A copy, because beginRollBack marks the update it is given, and that marked update is what
  // rolledBack receives later.
  PendingUpdate update = *pending;
  ASSERT_FALSE(records_.beginRollBack(update));
  EXPECT_TRUE(update.RollingBack);
  EXPECT_TRUE(records_.rollingBack());
  // From here on a check-in of the new build no longer confirms it.
  ASSERT_FALSE(writeFileAtomic(old_, "previous build", kModeProgram));
  // While a roll-back is under way, confirm returns false and leaves both the rolling-back state
  // and the previous build in place for the roll-back to use.
  EXPECT_FALSE(records_.confirm(exe_));
  EXPECT_TRUE(records_.rollingBack());
  EXPECT_TRUE(pathExists(old_));

  // Ends the pending record and turns the rolled-back version and digest into a refusal.
  ASSERT_FALSE(records_.rolledBack(update));
  EXPECT_FALSE(records_.pending());
  EXPECT_FALSE(records_.rollingBack());
  EXPECT_TRUE(records_.rejects("0.1.12", "abcdef"));
  // A record file that is absent after the roll-back is skipped, but any that exists must be
  // readable and writable by its owner alone, mode 0600.
  for (const char* name : {kPendingUpdateFile, kRejectedUpdateFile}) {
    if (!pathExists(tmp_ / name)) continue;
    struct stat st {};
    ASSERT_EQ(stat((tmp_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(UpdateLife, OnlyTheSameVersionAndDigestAreRefused) {
  struct Case {
    const char* name;
    const char* version;
    const char* sha256;
    bool refused;
  } cases[] = {
      {"the same offer", "0.1.12", "abcdef", true},
      {"the digest in upper case", "0.1.12", "ABCDEF", true},
      {"another build of that version", "0.1.12", "abcdee", false},
      {"another version", "0.1.13", "abcdef", false},
      {"a version written differently", "v0.1.12", "abcdef", false},
  };
  // Before any roll-back nothing is refused, so every case starts false.
  for (const auto& c : cases) EXPECT_FALSE(records_.rejects(c.version, c.sha256)) << c.name;
  ASSERT_FALSE(records_.rolledBack(kUpdate));
  // The version must match exactly, while the digest matches regardless of letter case: ABCDEF is
  // refused, abcdee and v0.1.12 are not.
  for (const auto& c : cases) EXPECT_EQ(records_.rejects(c.version, c.sha256), c.refused) << c.name;
  // A record naming no version refuses nothing.
  ASSERT_FALSE(records_.rolledBack(PendingUpdate{}));
  EXPECT_FALSE(records_.rejects("", ""));
}

TEST_F(UpdateLife, EveryOtherEndDropsThePendingRecord) {
  struct Case {
    const char* name;
    // end drives one way out of a pending update; previousBuildGoes says whether the .old build
    // beside the executable is deleted along with the record.
    void (*end)(const UpdateRecords&, const std::string& exe);
    bool previousBuildGoes;
  } cases[] = {
      {"confirmed by a check-in",
       [](const UpdateRecords& r, const std::string& exe) { EXPECT_TRUE(r.confirm(exe)); }, true},
      {"the swap failed", [](const UpdateRecords& r, const std::string&) { r.swapFailed(); },
       false},
      {"the roll-back failed",
       [](const UpdateRecords& r, const std::string&) { r.rollBackFailed(); }, false},
      {"an installer replaced the build",
       [](const UpdateRecords& r, const std::string& exe) { r.superseded(exe); }, true},
  };
  // Each case records a fresh swap and writes a fresh previous build first, so an earlier case's
  // end cannot hide the next one's effect.
  for (const Case& c : cases) {
    ASSERT_FALSE(records_.recordSwap(kUpdate));
    ASSERT_FALSE(writeFileAtomic(old_, "previous build", kModeProgram));
    c.end(records_, exe_);
    EXPECT_FALSE(records_.pending()) << c.name;
    // Confirmation and supersession delete the previous build; a failed swap and a failed
    // roll-back keep it.
    EXPECT_EQ(pathExists(old_), !c.previousBuildGoes) << c.name;
  }
  // Nothing pending: a check-in still removes a previous build left over.
  ASSERT_FALSE(writeFileAtomic(old_, "previous build", kModeProgram));
  // confirm returns true here as it did when a swap was pending, so its result does not depend on
  // a pending record.
  EXPECT_TRUE(records_.confirm(exe_));
  EXPECT_FALSE(pathExists(old_));
}

}  // namespace
}  // namespace gux
