// Self-update: the swap on real files, the offer checks against a loopback portal,
// and the records a roll-back relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "base/fileio.h"
#include "base/sha256.h"
#include "jobs/update_test_helper.h"
#include "records/update_records.h"
#include "support/portal_double.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::PortalDouble;

// Each test gets a fresh temporary directory that holds only the executable, written with the
// program mode and containing "old build".
class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The side files are always named gux-agent.new and gux-agent.old, whatever the executable is
    // called.
    exe_ = dir_ + "/my-agent.exe";  // the swap works whatever the executable is called
    ASSERT_FALSE(writeFileAtomic(exe_, "old build", kModeProgram));
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  // The directory's files and their contents.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out[e.path().filename()] = e.is_directory() ? "<dir>" : readFile(e.path()).value;
    }
    return out;
  }

  testing::TempDir tmp_{"gux-swap"};
  const std::string dir_ = tmp_.path;
  std::string exe_;
};

// Both leftovers are dealt with. The old .new file is gone, and the old build overwrites the
// earlier .old file.
TEST_F(SwapTest, ReplacesTheExecutableAndKeepsTheOldOne) {
  ASSERT_FALSE(writeFileAtomic(path("gux-agent.new"), "leftover of a failed write", 0644));
  ASSERT_FALSE(writeFileAtomic(path("gux-agent.old"), "an older leftover", 0644));
  ASSERT_FALSE(swapExecutable(exe_, "new build"));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "new build"},
                                                         {"gux-agent.old", "old build"}}));
  struct stat st {};
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  // The new executable ends up as 0755 even though the leftovers were written as 0644.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SwapTest, AnOldFileThatCannotGoStopsTheSwap) {
  // A non-empty folder under the old file's name can be neither deleted nor replaced.
  std::filesystem::create_directories(path("gux-agent.old/locked"));
  // The error names the blocking path. The executable keeps the old build, and no gux-agent.new is
  // left behind.
  Error err = swapExecutable(exe_, "new build");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("gux-agent.old"), std::string::npos) << err.message();
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"},
                                                         {"gux-agent.old", "<dir>"}}));
}

TEST_F(SwapTest, AFailedWriteLeavesTheExecutableAlone) {
  // A folder that holds an entry cannot be overwritten by the write of the new file, so
  // swapExecutable returns an error before any rename touches the executable.
  std::filesystem::create_directories(path("gux-agent.new/x"));
  EXPECT_TRUE(swapExecutable(exe_, "new build"));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"},
                                                         {"gux-agent.new", "<dir>"}}));
}

// The optional third argument of swapExecutable is the rename operation. failing wraps renameFile
// and turns the listed (from, to) pairs into errors.
TEST_F(SwapTest, AFailedPlacementIsRolledBack) {
  // The renames are real but for the ones named here, which fail as a busy file would.
  auto failing = [&](std::vector<std::pair<std::string, std::string>> fail) {
    // fail is captured by value because the returned lambda outlives this call of failing.
    return [this, fail](const std::string& from, const std::string& to) -> Error {
      for (const auto& [f, t] : fail) {
        if (from == path(f) && to == path(t)) return Error::make("rename " + f + ": busy");
      }
      return renameFile(from, to);
    };
  };
  // Only placing the new build fails. The old build is moved back from gux-agent.old, and
  // gux-agent.new keeps the new build.
  Error err = swapExecutable(exe_, "new build", failing({{"gux-agent.new", "my-agent.exe"}}));
  EXPECT_EQ(err.message(), "rename gux-agent.new: busy");
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"},
                                                         {"gux-agent.new", "new build"}}));

  // When the roll-back fails too, the running build survives only as the old file.
  err = swapExecutable(
      exe_, "newer build",
      failing({{"gux-agent.new", "my-agent.exe"}, {"gux-agent.old", "my-agent.exe"}}));
  // The first failure is reported, not the failed roll-back. The executable path is then empty,
  // and the next swap's .new file has replaced the earlier one.
  EXPECT_EQ(err.message(), "rename gux-agent.new: busy");
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"gux-agent.old", "old build"},
                                                         {"gux-agent.new", "newer build"}}));
}

// The portal double serves the 9-byte "new build" at a fixed path, and digest_ is its SHA-256, so
// offers made with digest_ pass the hash check.
class SelfUpdate : public SwapTest {
 protected:
  void SetUp() override {
    SwapTest::SetUp();
    client_.Portal = portal_.url();
    client_.Bypass = "s3cret";
    portal_.addFile("/files/agent-0.1.12.exe", "new build");
  }
  // The result is true only when a build was swapped in. The pin defaults to none and the size cap
  // to the real limit.
  Result<bool> offer(const std::optional<UpdateInfo>& o, std::string_view pin = "",
                     size_t maxBytes = kMaxUpdateBytes) {
    return selfUpdateAt(client_, o, exe_, pin, maxBytes);
  }

  PortalDouble portal_;
  Client client_;
  const std::string digest_ = sha256Hex("new build");
};

TEST_F(SelfUpdate, NothingToDo) {
  const std::string url = portal_.url() + "/files/agent-0.1.12.exe";
  // An absent offer, an empty version, an empty URL, and the running version itself each count as
  // nothing to do, before any download.
  std::optional<UpdateInfo> cases[] = {
      std::nullopt, UpdateInfo{"", digest_, url}, UpdateInfo{"0.1.12", digest_, ""},
      UpdateInfo{"0.1.11", "00", url + "?other"},  // our own version, whatever the rest says
  };
  for (const auto& c : cases) {
    auto r = offer(c);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.value);
  }
  // None of these offers reaches the portal.
  EXPECT_TRUE(portal_.requests().empty());
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"}}));
}

TEST_F(SelfUpdate, FailedOffers) {
  const std::string url = portal_.url() + "/files/agent-0.1.12.exe";
  const std::string missing = portal_.url() + "/files/none.exe";
  struct Case {
    UpdateInfo offer;
    std::string error;
  } cases[] = {
      {{"0.1.12", "", url}, "hash mismatch: expected  got " + digest_},
      {{"0.1.12", digest_ + " ", url}, "hash mismatch: expected " + digest_ + "  got " + digest_},
      {{"0.1.12", digest_, missing}, "download: GET " + missing + " -> 404"},
  };
  for (const auto& c : cases) {
    auto r = offer(c.offer);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_FALSE(r.value);
  }
  // A failed offer never touches the executable.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"}}));
}

TEST_F(SelfUpdate, ATokenInTheOfferedUrlStaysOutOfTheError) {
  const std::string missing = portal_.url() + "/files/none.exe";
  auto r = offer(UpdateInfo{"0.1.12", digest_, missing + "?sig=SECRET&exp=1#SECRET"});
  // The query and fragment are cut from the URL before it goes into the error text.
  EXPECT_EQ(r.err.message(), "download: GET " + missing + " -> 404");
}

TEST_F(SelfUpdate, AnUpdateLargerThanTheCapIsRefused) {
  // The build on offer is 9 bytes; the cap is a parameter so no test needs a
  // 64 MiB body.
  const std::string url = portal_.url() + "/files/agent-0.1.12.exe";
  // The cap is inclusive: 9 bytes fail against a cap of 8 and pass against a cap of 9.
  auto r = offer(UpdateInfo{"0.1.12", digest_, url}, "", 8);
  EXPECT_EQ(r.err.message(), "download: GET " + url + ": larger than 8 bytes");
  EXPECT_FALSE(r.value);
  r = offer(UpdateInfo{"0.1.12", digest_, url}, "", 9);
  EXPECT_TRUE(r.value) << r.err.message();
  // 64 shifted left by 20 is 67,108,864 bytes, which is 64 MiB.
  EXPECT_EQ(kMaxUpdateBytes, size_t(64) << 20);
}

TEST_F(SelfUpdate, APinnedSignerRefusesWhatThisHostCannotVerify) {
  // No signature can be verified here, so with a pin nothing passes, though
  // the running build counts as unsigned and the digest matches.
  const std::string url = portal_.url() + "/files/agent-0.1.12.exe";
  auto r = offer(UpdateInfo{"0.1.12", digest_, url}, std::string(64, 'a'));
  EXPECT_EQ(r.err.message(),
            "signature: the new build is not validly signed (no signature verification on this "
            "platform)");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"}}));
}

TEST_F(SelfUpdate, AnyOtherVersionIsInstalledAndTheSecretStaysWithThePortal) {
  std::string upper = digest_;
  for (char& c : upper) c = char(std::toupper(c));
  // An older version, and one only written differently, are updates all the same.
  auto r = offer(UpdateInfo{"v0.1.11", upper, portal_.url() + "/files/agent-0.1.12.exe"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "new build"},
                                                         {"gux-agent.old", "old build"}}));

  // The same server under another name is another origin: no secret for it.
  std::string elsewhere = portal_.url();
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  r = offer(UpdateInfo{"0.1.10", digest_, elsewhere + "/files/agent-0.1.12.exe"});
  ASSERT_FALSE(r.err) << r.err.message();

  // One download per offer: the first goes to the portal's own origin and carries the bypass
  // secret, while the second goes to localhost and does not. Neither carries Authorization.
  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(PortalDouble::header(reqs[0], "x-vercel-protection-bypass"), "s3cret");
  EXPECT_EQ(PortalDouble::header(reqs[1], "x-vercel-protection-bypass"), "<absent>");
  for (const auto& req : reqs) {
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(PortalDouble::header(req, "Authorization"), "<absent>");
  }
}

// Records live in a directory of their own, so files() of the executable's directory is unaffected
// by them.
class RecordedUpdate : public SelfUpdate {
 protected:
  Result<bool> offerRecorded(const UpdateInfo& o) {
    return selfUpdateRecorded(client_, o, exe_, records_.path, "");
  }
  UpdateRecords records() const { return UpdateRecords(records_.path); }
  testing::TempDir records_{"gux-update-records"};
};

TEST_F(RecordedUpdate, TheSwapIsRecordedAsPendingAndARejectedOfferIsNotFetched) {
  const std::string url = portal_.url() + "/files/agent-0.1.12.exe";
  // The offer is marked as swapped and then rolled back. After that, the same version and digest
  // are refused before any download, and no pending record appears.
  PendingUpdate rolledBack{"0.1.12", digest_, "0.1.11", false};
  ASSERT_FALSE(records().recordSwap(rolledBack));
  ASSERT_FALSE(records().rolledBack(rolledBack));
  auto r = offerRecorded(UpdateInfo{"0.1.12", digest_, url});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(portal_.requests().empty());
  EXPECT_FALSE(records().pending());

  // Another version is taken, and recorded as pending with the build it replaced.
  r = offerRecorded(UpdateInfo{"0.1.13", digest_, url});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  auto pending = records().pending();
  ASSERT_TRUE(pending);
  // PreviousVersion holds the version that was running when the swap happened.
  EXPECT_EQ(
      std::tie(pending->Version, pending->Sha256, pending->PreviousVersion, pending->RollingBack),
      std::make_tuple("0.1.13", digest_, "0.1.11", false));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "new build"},
                                                         {"gux-agent.old", "old build"}}));
}

TEST_F(RecordedUpdate, AFailedSwapLeavesNoPendingRecord) {
  // The same blocked .old path as in SwapTest makes the swap fail after the download, and the
  // assertion below shows that no pending record stays behind.
  std::filesystem::create_directories(path("gux-agent.old/locked"));
  auto r = offerRecorded(UpdateInfo{"0.1.12", digest_, portal_.url() + "/files/agent-0.1.12.exe"});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(records().pending());
}

TEST_F(RecordedUpdate, ARecordThatCannotBeWrittenStopsTheUpdate) {
  // A folder in the record's place: a build swapped in without it could not be rolled back.
  std::filesystem::create_directories(records_ / "update-pending.json/x");
  auto r = offerRecorded(UpdateInfo{"0.1.12", digest_, portal_.url() + "/files/agent-0.1.12.exe"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("record: ", 0), 0u) << r.err.message();
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"my-agent.exe", "old build"}}));
}

}  // namespace
}  // namespace gux
