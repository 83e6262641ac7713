// The stamping tool: trailer framing, replacing an earlier stamp, signed
// executables that osslsigncode still verifies after stamping, the agent's
// unstamping of a stamped copy, and the tool's command line.
#include "stamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/fileio.h"
#include "base/process.h"
#include "records/trailer.h"
#include "support/temp_dir.h"

namespace gux::stamp {
namespace {

namespace fs = std::filesystem;

std::string tinyExe() {
  auto exe = readFile(GUX_TINY_EXE);
  EXPECT_TRUE(exe.ok()) << exe.err.message();
  return exe.value;
}

// Reads four bytes at `at` as a little-endian number by shifting in the highest-addressed byte
// first; bytes 01 02 00 00 give 0x0201 = 513. The caller must keep at + 4 within `d`.
uint32_t u32At(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(d[at + i]);
  return v;
}

// Inverse of u32At: the lowest byte comes first, so 55 becomes the bytes 0x37 00 00 00, the length
// field of a trailer.
std::string u32Bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
  return out;
}

// The JSON text at the end of a stamped file, framed as the agent expects it.
std::string stampedJson(std::string_view file) {
  // stampSize gives the whole trailer's length, frame included, and 0 when the file carries none.
  // The JSON is the trailer's leading part; the frame is the length and magic that follow it, as
  // the unsigned test lays out.
  size_t size = stampSize(file);
  if (size == 0) return "";
  return std::string(file.substr(file.size() - size, size - kStampFrameSize));
}

// The agent's own reader finds exactly these settings.
void expectAgentReads(std::string_view file, const Settings& s) {
  // parseStamp is the agent's reader, so these checks tie the tool's output to what the agent will
  // actually see rather than to the tool's own notion of the format.
  std::optional<StampConfig> read = parseStamp(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Portal, s.portal);
  EXPECT_EQ(read->Bypass, s.bypass);
}

using testing::TempDir;

// Writes `data` to `name` in `dir`; the file's path.
std::string writeIn(const TempDir& dir, std::string_view name, std::string_view data) {
  // The ofstream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::string p = dir / name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

TEST(StampJson, MembersInTheAgentsWritingRules) {
  struct Case {
    Settings settings;
    std::string json;
  } cases[] = {
      {{"https://portal.example", ""}, R"({"portal":"https://portal.example"})"},
      {{"https://portal.example/", "s3cr3t"},
       R"({"portal":"https://portal.example/","bypass":"s3cr3t"})"},
      {{"https://p.example/?a=<1>&b=\"2\"", "x"},
       R"({"portal":"https://p.example/?a=\u003c1\u003e\u0026b=\"2\"","bypass":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(settingsJson(c.settings), c.json);
}

// For these settings the JSON is 55 bytes, so the trailer is the JSON, then 0x37 00 00 00, then
// the magic, appended after the untouched executable.
TEST(Stamp, UnsignedExecutableGetsThePlainTrailer) {
  std::string exe = tinyExe();
  Settings s{"https://portal.example", "bypass-1"};
  auto out = stampExecutable(exe, s);
  ASSERT_TRUE(out.ok()) << out.err.message();
  std::string json = settingsJson(s);
  EXPECT_EQ(out.value, exe + json + u32Bytes(uint32_t(json.size())) + "GUXCFG01");
  EXPECT_EQ(stampedJson(out.value), json);
  expectAgentReads(out.value, s);
}

TEST(Stamp, RefusesWhatItCannotStampSafely) {
  std::string exe = tinyExe();
  auto pe = readPeLayout(exe);
  ASSERT_TRUE(pe.ok()) << pe.err.message();
  std::string badSecurity = exe;
  // The security directory entry holds the table's offset and then its size. Here the table starts
  // 8 bytes before the end and claims 64 bytes, so it would run 56 bytes past the file.
  badSecurity.replace(pe.value.securityEntry, 8, u32Bytes(uint32_t(exe.size() - 8)) + u32Bytes(64));
  struct Case {
    std::string name;
    std::string file;
    Settings settings;
    std::string error;
  } cases[] = {
      {"empty portal", exe, {"", "x"}, "the portal URL is empty"},
      {"text file", "hello\n", {"https://p", ""}, "not a PE executable: no MZ header"},
      {"truncated", exe.substr(0, 0x90), {"https://p", ""}, "not a PE executable"},
      {"table past the end", badSecurity, {"https://p", ""}, "runs past the end of the file"},
  };
  // The match is by substring, so the truncated case accepts any message that contains "not a PE
  // executable".
  for (const Case& c : cases) {
    auto out = stampExecutable(c.file, c.settings);
    EXPECT_NE(out.err.message().find(c.error), std::string::npos)
        << c.name << ": " << out.err.message();
  }
}

// A throwaway code-signing certificate and a signed copy of the tiny executable.
class SignedStamp : public ::testing::Test {
 protected:
  // Runs once for the suite: a self-signed certificate for code signing, valid two days, then a
  // signed copy of the tiny executable. dir_ is on the heap so it outlives each test and goes with
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto req =
        runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               *dir_ / "key.pem", "-out", *dir_ / "cert.pem", "-days", "2", "-subj",
                               "/CN=Gux Stamp Test", "-addext", "extendedKeyUsage=codeSigning"});
    ASSERT_TRUE(req.ok()) << req.value;
    auto sign = runProgram("osslsigncode", {"sign", "-certs", *dir_ / "cert.pem", "-key",
                                            *dir_ / "key.pem", "-h", "sha256", "-n", "Gux Agent",
                                            "-in", GUX_TINY_EXE, "-out", *dir_ / "signed.exe"});
    ASSERT_TRUE(sign.ok()) << sign.value;
  }
  // Deleting the TempDir removes the key, the certificate and every file written by verify.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string signedExe() {
    auto data = readFile(*dir_ / "signed.exe");
    EXPECT_TRUE(data.ok()) << data.err.message();
    return data.value;
  }

  // osslsigncode's verdict on a file's signature; the text on failure.
  static Result<std::string> verify(std::string_view data) {
    // Each call overwrites the same check.exe, so verifications must not overlap.
    std::string file = writeIn(*dir_, "check.exe", data);
    // The self-signed certificate is given as the CA file; without it osslsigncode would reject
    // the chain even of the unstamped file.
    return runProgram("osslsigncode", {"verify", "-CAfile", *dir_ / "cert.pem", "-in", file});
  }

  static TempDir* dir_;
};
TempDir* SignedStamp::dir_ = nullptr;

TEST_F(SignedStamp, StampedCopyStillVerifiesAndCarriesTheSettings) {
  std::string exe = signedExe();
  ASSERT_TRUE(verify(exe).ok());
  auto before = readPeLayout(exe);
  ASSERT_TRUE(before.ok() && before.value.signedExe());
  Settings s{"https://portal.example", "tenant-secret"};

  auto out = stampExecutable(exe, s);
  ASSERT_TRUE(out.ok()) << out.err.message();
  auto verdict = verify(out.value);
  EXPECT_TRUE(verdict.ok()) << verdict.value;

  // The trailer is the tail of the certificate table, padded to 8-byte units.
  size_t added = out.value.size() - exe.size();
  // The bytes added are the padded trailer, so the table keeps the 8-byte alignment that signed
  // files need.
  EXPECT_EQ(added % 8, 0u);
  EXPECT_EQ(stampSize(out.value), added);
  auto after = readPeLayout(out.value);
  ASSERT_TRUE(after.ok());
  // The table stays where it was and grows by exactly the trailer, so the stamp lives inside it
  // rather than after it.
  EXPECT_EQ(after.value.certOffset, before.value.certOffset);
  EXPECT_EQ(after.value.certSize, before.value.certSize + added);
  // The first certificate entry's length field equals the whole table's size, so the trailer falls
  // inside that entry's own length.
  EXPECT_EQ(u32At(out.value, after.value.certOffset), after.value.certSize);
  // The table's size changed, so the header checksum has to be recomputed; a stale one would no
  // longer match the file.
  EXPECT_EQ(u32At(out.value, after.value.checksumOffset),
            peChecksum(out.value, after.value.checksumOffset));
  // Only the JSON's leading spaces differ from the plain form.
  std::string json = stampedJson(out.value);
  // The leading spaces are padding that bring the added bytes to a multiple of 8; stripping them
  // leaves the plain settings JSON.
  EXPECT_EQ(json.substr(json.find_first_not_of(' ')), settingsJson(s));
  expectAgentReads(out.value, s);
}

TEST_F(SignedStamp, ChecksumAgreesWithTheSigner) {
  // osslsigncode writes the checksum when it signs: an independent reckoning.
  std::string exe = signedExe();
  auto pe = readPeLayout(exe);
  ASSERT_TRUE(pe.ok());
  // A nonzero field shows that the signer filled it in, so the next line checks peChecksum against
  // a value it did not itself produce.
  EXPECT_NE(u32At(exe, pe.value.checksumOffset), 0u);
  EXPECT_EQ(u32At(exe, pe.value.checksumOffset), peChecksum(exe, pe.value.checksumOffset));
}

TEST_F(SignedStamp, BytesMerelyAppendedBreakTheSignature) {
  // Why the trailer has to go inside the table.
  std::string json = settingsJson({"https://portal.example", ""});
  // frameStamp gives the plain trailer that unsigned files get. Placed after the table, those
  // bytes are outside what the signature covers, and verification fails.
  EXPECT_FALSE(verify(signedExe() + frameStamp(json)).ok());
}

TEST_F(SignedStamp, RestampingReplacesTheTrailer) {
  std::string exe = signedExe();
  Settings first{"https://old.example", "old-secret-that-is-longer"};
  Settings second{"https://new.example", ""};
  auto direct = stampExecutable(exe, second);
  ASSERT_TRUE(direct.ok()) << direct.err.message();

  struct Case {
    std::string name;
    std::string input;
  } cases[] = {
      {"stamped inside the table", stampExecutable(exe, first).value},
      {"plain trailer after the signature", exe + frameStamp(settingsJson(first))},
      {"stamped twice", stampExecutable(stampExecutable(exe, first).value, first).value},
  };
  // Whatever form the earlier stamp took, including a doubled one, restamping must give exactly
  // the bytes of a single stamp on the clean file.
  for (const Case& c : cases) {
    auto again = stampExecutable(c.input, second);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.err.message();
    EXPECT_EQ(again.value, direct.value) << c.name;
  }
  EXPECT_TRUE(verify(direct.value).ok());
  expectAgentReads(direct.value, second);

  std::string unsignedExe = tinyExe();
  // Unsigned files follow the same rule: the old plain trailer is replaced, not stacked.
  auto plain = stampExecutable(stampExecutable(unsignedExe, first).value, second);
  EXPECT_EQ(plain.value, stampExecutable(unsignedExe, second).value);
}

TEST_F(SignedStamp, UnstampingGivesBackTheOriginalByteForByte) {
  const std::string signedOriginal = signedExe();
  const std::string unsignedOriginal = tinyExe();
  Settings s{"https://portal.example", "tenant-secret"};
  Settings other{"https://other.example", ""};
  auto stamp = [](std::string_view exe, const Settings& with) {
    auto out = stampExecutable(exe, with);
    EXPECT_TRUE(out.ok()) << out.err.message();
    return out.value;
  };
  struct Case {
    std::string name;
    std::string stamped;
    std::string original;
  } cases[] = {
      {"signed", stamp(signedOriginal, s), signedOriginal},
      {"signed, stamped again", stamp(stamp(signedOriginal, s), other), signedOriginal},
      {"signed, trailer appended after the table", signedOriginal + frameStamp(settingsJson(s)),
       signedOriginal},
      {"unsigned", stamp(unsignedOriginal, s), unsignedOriginal},
      {"unsigned, two trailers appended",
       unsignedOriginal + frameStamp(settingsJson(s)) + frameStamp(settingsJson(other)),
       unsignedOriginal},
      {"signed, not stamped", signedOriginal, signedOriginal},
      {"unsigned, not stamped", unsignedOriginal, unsignedOriginal},
  };
  // Each case ends unsigned or signed without any trailer, including the files that never had one,
  // which must come back unchanged.
  for (const Case& c : cases) {
    auto out = unstampExecutable(c.stamped);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.err.message();
    // EXPECT_TRUE reports only the case name on a mismatch, where EXPECT_EQ would print both
    // executables.
    EXPECT_TRUE(out.value == c.original) << c.name;
    EXPECT_EQ(out.value.find("GUXCFG01"), std::string::npos) << c.name;
    // Besides byte equality, neither the magic nor the secret may remain anywhere in the result.
    EXPECT_EQ(out.value.find("tenant-secret"), std::string::npos) << c.name;
  }
  // The round trip also restores a signature that osslsigncode accepts.
  auto verdict = verify(unstampExecutable(stamp(signedOriginal, s)).value);
  EXPECT_TRUE(verdict.ok()) << verdict.value;
}

TEST_F(SignedStamp, DataAfterTheTableThatIsNoTrailerIsRefused) {
  // Bytes after the table that do not end in a valid trailer cannot be told apart from other
  // content, so stamping stops with this exact message.
  auto out = stampExecutable(signedExe() + "appended junk", {"https://p", ""});
  EXPECT_EQ(out.err.message(), "data follows the certificate table");
}

// ---- the command ----

// The built tool, run by name as the program runner wants.
Result<std::string> runStampTool(const std::vector<std::string>& args) {
  // Runs once per test process: it puts the built tool's directory ahead of the inherited PATH,
  // and the change lasts for the rest of the process.
  static const bool onPath = [] {
    std::string path = dirName(GUX_STAMP_BIN) + ":" + getenv("PATH");
    return setenv("PATH", path.c_str(), 1) == 0;
  }();
  EXPECT_TRUE(onPath);
  return runProgram("gux-stamp", args);
}

TEST(GuxStampCommand, StampsAFileInPlaceOrToACopy) {
  TempDir dir;
  std::string in = writeIn(dir, "in.exe", tinyExe());
  std::string out = dir / "out.exe";
  // The options follow the two paths here, once in the spaced form and once in the '=' form. The
  // input must stay unchanged.
  auto run = runStampTool({in, out, "--portal", "https://p.example", "--bypass=b"});
  ASSERT_TRUE(run.ok()) << run.value;
  auto copy = readFile(out);
  EXPECT_EQ(stampedJson(copy.value), R"({"portal":"https://p.example","bypass":"b"})");
  EXPECT_EQ(readFile(in).value, tinyExe());

  // Here the option comes first and IN equals OUT, so the file is stamped in place. Its old stamp
  // is replaced, and the empty bypass is left out of the JSON.
  run = runStampTool({"--portal=https://q.example", out, out});
  ASSERT_TRUE(run.ok()) << run.value;
  EXPECT_EQ(readFile(out).value, stampExecutable(tinyExe(), {"https://q.example", ""}).value);
}

TEST(GuxStampCommand, UsageAndFailures) {
  TempDir dir;
  std::string in = writeIn(dir, "in.exe", tinyExe());
  std::string text = writeIn(dir, "notes.txt", "not an executable");
  struct Case {
    std::vector<std::string> args;
    std::string status;  // "" for success
    std::string output;
  } cases[] = {
      {{"--help"}, "", "usage: gux-stamp IN OUT --portal URL [--bypass SECRET]"},
      {{}, "exit status 2", "gux-stamp: expected IN and OUT"},
      {{in, dir / "o"}, "exit status 2", "gux-stamp: --portal is required"},
      {{in, dir / "o", "--portal="}, "exit status 2", "gux-stamp: --portal is required"},
      {{in, dir / "o", "--portal"}, "exit status 2", "gux-stamp: --portal needs a value"},
      {{in, dir / "o", "--portal", "u", "-x"}, "exit status 2", "unknown option -x"},
      {{dir / "missing", dir / "o", "--portal", "u"}, "exit status 1", "gux-stamp: read "},
      {{text, dir / "o", "--portal", "u"}, "exit status 1", "not a PE executable"},
  };
  for (const Case& c : cases) {
    auto run = runStampTool(c.args);
    // Usage mistakes exit with 2, and read or format failures with 1. The output text is matched
    // by substring.
    EXPECT_EQ(run.err ? run.err.message() : "", c.status) << run.value;
    EXPECT_NE(run.value.find(c.output), std::string::npos) << run.value;
  }
  // No case, failed or not, may leave the output file behind.
  EXPECT_FALSE(pathExists(dir / "o"));
}

}  // namespace
}  // namespace gux::stamp
