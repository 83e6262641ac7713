// The zip container read back by an independent reader (Python's zipfile).
#include "diagnose/zip_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "base/fileio.h"
#include "diagnose/zip_reader.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using testing::readZip;

std::string numberedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "2026/12/17 10:04:05 check-in " + std::to_string(i) + " ok\n";
  return text;
}

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = char(gen());
  return out;
}

TEST(ZipWriter, EveryMemberReadsBackWithItsNameDateAndBytes) {
  struct Case {
    std::string name;
    std::string data;
    int64_t time;
    std::array<int, 6> date;
    int method;  // 8 deflated, 0 stored, -1 either
  };
  const std::vector<Case> cases = {
      {"empty.txt", "", 1797501845, {2026, 12, 17, 10, 4, 4}, 0},
      {"logs/agent.log", numberedLines(10000), 1797501847, {2026, 12, 17, 10, 4, 6}, 8},
      // Deflating random bytes would grow them: stored as they are.
      {"random.bin", randomBytes(65536), 1797501845, {2026, 12, 17, 10, 4, 4}, 0},
      {"données/é-ü.txt", "UTF-8 names: é ü 日本", 1797501845, {2026, 12, 17, 10, 4, 4}, -1},
      // Before 1980 MS-DOS dates cannot say: the earliest they can.
      {"old.txt", "from 1970", 0, {1980, 1, 1, 0, 0, 0}, -1},
  };
  ZipWriter zip;
  for (const Case& c : cases) ASSERT_FALSE(zip.add(c.name, c.data, c.time));
  auto archive = zip.finish("a comment");
  ASSERT_TRUE(archive.ok()) << archive.err.message();
  testing::TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir / "x.zip", archive.value, kModePrivate));

  auto read = readZip(dir / "x.zip");
  ASSERT_TRUE(read.read);
  EXPECT_EQ(read.firstBad, "");
  EXPECT_EQ(read.comment, "a comment");
  ASSERT_EQ(read.members.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& m = read.members[i];
    EXPECT_EQ(m.name, c.name);
    EXPECT_TRUE(m.data == c.data) << c.name;
    EXPECT_EQ(m.date, c.date) << c.name;
    EXPECT_TRUE(m.flags & 0x800) << c.name << ": names are flagged UTF-8";
    if (c.method >= 0) {
      EXPECT_EQ(m.method, c.method) << c.name;
    }
  }
}

TEST(ZipWriter, ArchiveCommentIsFoundOnlyAtTheEndOfAnArchive) {
  ZipWriter zip;
  ASSERT_FALSE(zip.add("a.txt", "text", 1797501845));
  auto archive = zip.finish("marker");
  ASSERT_TRUE(archive.ok());
  ZipWriter bare;
  auto noComment = bare.finish("");
  ASSERT_TRUE(noComment.ok());
  const std::string& whole = archive.value;
  struct Case {
    std::string tail;
    std::optional<std::string> comment;
  };
  const std::vector<Case> cases = {
      {whole, "marker"},
      {whole.substr(whole.size() - 22 - 6), "marker"},
      {noComment.value, ""},
      {whole + "appended", std::nullopt},
      {whole.substr(0, whole.size() - 1), std::nullopt},
      {"plain text that is no archive at all, long enough to be looked through", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveComment(c.tail), c.comment) << c.tail.size();
}

}  // namespace
}  // namespace gux
