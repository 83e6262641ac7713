// The support bundle from a real data directory, read back with Python's
// zipfile: no secret in any member, the size bound, what the manifest says,
// and which files an output path may replace.
#include "diagnose/bundle.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "base/fileio.h"
#include "diagnose/diagnostics.h"
#include "diagnose/zip_reader.h"
#include "diagnose/zip_writer.h"
#include "records/config.h"
#include "support/contains.h"
#include "support/program_data.h"

namespace gux {
namespace {

using testing::contains;
using testing::readZip;

// Each secret has a core of letters and digits, which no encoding changes:
// finding the core finds the secret in any form.
struct Secret {
  // The secret as planted, with characters that URL, JSON or HTML escaping would rewrite.
  std::string value;
  // A run of letters and digits from the value that every one of those encodings leaves as it is.
  std::string core;
};
const Secret kToken{"tok/en+T0kenCore=1&x y", "T0kenCore"};
const Secret kBypass{"by<pass>&B1passCore", "B1passCore"};
const Secret kCredential{"cred:C4redCore@host", "C4redCore"};

// Percent-encodes with curl_easy_escape and frees curl's copy; used both to plant the encoded form
// and to check that it is absent.
std::string curlEscaped(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), int(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// Sorted so that comparing with an expected list does not depend on the order in which the
// directory is read.
std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A missing member gives a placeholder text rather than a null, so the contains checks fail with a
// readable message.
std::string memberText(const testing::ZipContents& zip, const std::string& name) {
  const auto* m = zip.find(name);
  return m ? m->data : "(no member " + name + ")";
}

// dir_ is the data directory being bundled; the output goes to a separate temporary folder, so the
// bundle is never one of its own inputs.
class Bundle : public testing::ProgramDataTest {
 protected:
  void write(const std::string& name, const std::string& text) {
    // An ASSERT inside a void helper returns only from the helper, so the test goes on after a
    // failed write.
    ASSERT_FALSE(writeFileAtomic(joinPath(dir_, name), text, kModePrivate)) << name;
  }
  std::string out(const std::string& name = "bundle.zip") { return outDir_ / name; }

  testing::TempDir outDir_{"gux-bundle-out"};
};

TEST_F(Bundle, NoMemberHoldsASecretInAnyForm) {
  // The token is planted as the password in the URL's userinfo, percent-encoded in the query and
  // raw in the bypass parameter, so each kind of redaction is exercised.
  const std::string url = "https://admin:" + kToken.value +
                          "@portal.example.com/api/v1?token=" + curlEscaped(kToken.value) +
                          "&bypass=" + kBypass.value;
  const std::string record =
      nlohmann::json{
          {"Portal", url},
          {"Token", kToken.value},
          {"Bypass", kBypass.value},
          {"DeviceID", "dev-1"},
          {"Credential", kCredential.value},
          {"IntervalSec", 60},
          {"Note", "credential " + kCredential.value + " issued"},
      }
          .dump(2);
  // Every data file except the log gets the JSON record with secret fields; the log is written
  // below as text.
  for (const DataFile& f : dataFiles()) {
    if (f.name != kLogFile) write(std::string(f.name), record);
  }
  // A shared record that is no JSON, with the secrets in text.
  write(kTrayFile, "visible token=" + kToken.value + " " + kBypass.value + " " + url);
  // A private record that is no JSON: which part is secret cannot be told.
  write(kPendingUpdateFile, "{\"Token\": \"" + kToken.value + "\", broken");
  // The secret appears in four shapes a log may hold: a URL, a quoted URL in an error, a
  // percent-encoded value and a header value.
  const std::vector<std::string> logLines = {
      "2026/12/17 10:00:00 GET " + url + " failed: 502",
      "2026/12/17 10:00:01 checkin: Post \"" + url + "\": proxy authentication required",
      "2026/12/17 10:00:02 enrolled with credential " + curlEscaped(kCredential.value),
      "2026/12/17 10:00:03 bypass header x-vercel-protection-bypass=" + kBypass.value,
  };
  std::string log;
  for (const std::string& line : logLines) log += line + "\n";
  write(kLogFile, log);
  // A rotated log is collected as well, as logs/agent.log.1.
  write(std::string(kLogFile) + ".1", log);

  const std::string path = out();
  // The extra reports are passed as name and text pairs and go through the same redaction as the
  // data files.
  ASSERT_FALSE(writeDiagnostics(path, dir_,
                                {{"doctor.txt", "token: " + kToken.value + "\n"},
                                 {"status.txt", std::string("portal: ") + url + "\n"}}));
  auto zip = readZip(path);
  ASSERT_TRUE(zip.read);
  EXPECT_EQ(zip.firstBad, "");
  for (const char* name : {"manifest.txt", "logs/agent.log", "logs/agent.log.1",
                           "records/config.json", "records/state.json", "records/tray.json",
                           "records/removal.json", "files.txt", "doctor.txt", "status.txt"}) {
    EXPECT_NE(zip.find(name), nullptr) << name;
  }
  // Each member is checked for the core and for the full percent-encoded value; "admin" is the
  // URL's user name, which must go too.
  for (const auto& m : zip.members) {
    for (const Secret& s : {kToken, kBypass, kCredential}) {
      EXPECT_FALSE(contains(m.data, s.core)) << s.value << " in " << m.name << ":\n" << m.data;
      EXPECT_FALSE(contains(m.data, curlEscaped(s.value))) << m.name;
    }
    EXPECT_FALSE(contains(m.data, "admin")) << "user information in " << m.name;
  }
  // What is no secret is still there to read.
  EXPECT_TRUE(contains(memberText(zip, "records/state.json"), "\"DeviceID\": \"dev-1\""));
  // The redacted URL keeps its host and path, but the userinfo and query are each replaced by
  // "***".
  EXPECT_TRUE(
      contains(memberText(zip, "logs/agent.log"), "https://***@portal.example.com/api/v1?***"));
  const std::string manifest = memberText(zip, "manifest.txt");
  // A private record that is not JSON is left out, with the reason, while the shared tray record
  // that is not JSON is included after redaction and listed.
  EXPECT_TRUE(contains(manifest, "records/update-pending.json: withheld: not valid JSON"))
      << manifest;
  EXPECT_TRUE(contains(manifest, "events.txt: not available on this platform")) << manifest;
  EXPECT_TRUE(contains(manifest, "records/tray.json  ")) << manifest;
}

TEST_F(Bundle, FileListShowsNamesSizesAndOwners) {
  // 1234 bytes, so the size can be found in files.txt next to the kind, the owner and the name.
  write(kInstalledExe, std::string(1234, 'x'));
  write(kLogFile, "line\n");
  ASSERT_EQ(mkdir(joinPath(dir_, "sub").c_str(), 0755), 0);
  // A link to a system file is listed as a link, with its owner, and not followed.
  ASSERT_EQ(symlink("/etc/passwd", joinPath(dir_, "planted").c_str()), 0);
  const std::string path = out();
  ASSERT_FALSE(writeDiagnostics(path, dir_, {}));
  const std::string files = memberText(readZip(path), "files.txt");
  const std::string owner = getpwuid(getuid())->pw_name;
  for (const std::string& want : std::vector<std::string>{
           "1234  ", "  file  " + owner + "  gux-agent.exe\n", "  folder  " + owner + "  sub\n",
           "  link  " + owner + "  planted\n", std::string("folder: ") + dir_ + "\n"}) {
    EXPECT_TRUE(contains(files, want)) << want << "\n" << files;
  }
}

TEST_F(Bundle, MembersPastTheLimitAreCutAndTheManifestSaysSo) {
  std::string log;
  // The log grows to over 300 KiB, far beyond the 64 KiB limit set below.
  for (int i = 0; log.size() < 300 * 1024; ++i) {
    log += "2026/12/17 10:00:00 check-in " + std::to_string(i) + " ok\n";
  }
  write(kLogFile, log);
  write(kConfigFile, R"({"Portal": "https://portal.example.com", "Token": "t"})");
  const std::string report(100 * 1024, 'r');
  const uint64_t limit = 64 * 1024;
  // The members are built and written in two steps, so the test can add a large report and pass
  // its own limit.
  auto members = dataDirMembers(dir_, {});
  members.push_back({"doctor.txt", report});
  ASSERT_FALSE(writeBundle(out(), members, {}, limit));

  auto zip = readZip(out());
  uint64_t total = 0;
  for (const auto& m : zip.members) total += m.data.size();
  // The sum covers every member, the manifest included.
  EXPECT_LE(total, limit);
  const std::string kept = memberText(zip, "logs/agent.log");
  // A log is cut from the front, keeping its tail from a line start on, while a report is cut at
  // the end, keeping its head.
  EXPECT_TRUE(log.ends_with(kept)) << "a log keeps its newest part";
  EXPECT_TRUE(kept.starts_with("2026/12/17 ")) << "and starts at a line";
  EXPECT_GT(kept.size(), 10000u);
  const std::string doctor = memberText(zip, "doctor.txt");
  EXPECT_TRUE(report.starts_with(doctor) && doctor.size() > 10000) << doctor.size();
  EXPECT_TRUE(contains(memberText(zip, "records/config.json"), "portal.example.com"))
      << "small members are whole";
  const std::string manifest = memberText(zip, "manifest.txt");
  // Each cut member gets a manifest line with the size kept, which end was kept and the original
  // size, for example "kept the first N of 102400 bytes" for the report.
  for (const std::string& want :
       {"logs/agent.log  " + std::to_string(kept.size()) +
            " bytes, cut at the limit: kept the newest " + std::to_string(kept.size()) + " of " +
            std::to_string(log.size()) + " bytes\n",
        "doctor.txt  " + std::to_string(doctor.size()) +
            " bytes, cut at the limit: kept the first " + std::to_string(doctor.size()) +
            " of 102400 bytes\n"}) {
    EXPECT_TRUE(contains(manifest, want)) << want << "\n" << manifest;
  }
}

TEST_F(Bundle, UnreadableMembersAreNamedInTheManifestWithWhy) {
  // The state file is made a folder, so reading it fails and the manifest carries the read error
  // in place of the member.
  ASSERT_EQ(mkdir(joinPath(dir_, kStateFile).c_str(), 0755), 0);
  std::vector<BundleMember> members = dataDirMembers(dir_, {});
  // A member given as an error goes only into the manifest, as "name: message".
  members.push_back({"doctor.txt", Error::make("doctor: service manager unreachable")});
  ASSERT_FALSE(writeBundle(out(), members, {}));
  auto zip = readZip(out());
  EXPECT_EQ(zip.find("doctor.txt"), nullptr);
  EXPECT_EQ(zip.find("records/state.json"), nullptr);
  const std::string manifest = memberText(zip, "manifest.txt");
  for (const char* want :
       {"doctor.txt: doctor: service manager unreachable\n", "records/state.json: read ",
        "records/config.json: absent\n", "logs/agent.log: absent\n"}) {
    EXPECT_TRUE(contains(manifest, want)) << want << "\n" << manifest;
  }
}

// What an output path may hold: only an earlier bundle is replaced; a file
// of someone else's, a folder or a link is refused and left as it was.
TEST_F(Bundle, OutputPathReplacesOnlyAnEarlierBundle) {
  const std::string earlier = out("earlier.zip");
  // Written by writeBundle, so it is a bundle this command recognises as its own.
  ASSERT_FALSE(writeBundle(earlier, {{"old.txt", std::string("old")}}, {}));
  const std::string foreignZip = out("foreign.zip");
  {
    // A valid zip from ZipWriter finished with a different argument; the test expects it to be
    // refused, so being a zip is not enough.
    ZipWriter zip;
    ASSERT_FALSE(zip.add("a.txt", "someone's", 0));
    ASSERT_FALSE(writeFileAtomic(foreignZip, zip.finish("another tool").value, 0644));
  }
  const std::string foreign = out("notes.txt");
  ASSERT_FALSE(writeFileAtomic(foreign, "someone's notes", 0644));
  ASSERT_EQ(symlink(foreign.c_str(), out("to-foreign.zip").c_str()), 0);
  ASSERT_EQ(symlink(earlier.c_str(), out("to-earlier.zip").c_str()), 0);
  // A dangling link is refused like the others, so the check looks at the path itself and not at
  // its target.
  ASSERT_EQ(symlink("/nonexistent/x", out("dangling.zip").c_str()), 0);
  ASSERT_EQ(mkdir(out("folder.zip").c_str(), 0755), 0);

  struct Case {
    std::string name;
    std::string refusal;  // "" when the bundle is written
  };
  const std::vector<Case> cases = {
      {"new.zip", ""},
      {"earlier.zip", ""},
      {"notes.txt", "is no bundle this command wrote"},
      {"foreign.zip", "is no bundle this command wrote"},
      {"to-foreign.zip", "is a link"},
      {"to-earlier.zip", "is a link"},
      {"dangling.zip", "is a link"},
      {"folder.zip", "is a folder"},
  };
  for (const Case& c : cases) {
    const std::string path = out(c.name);
    struct stat before {};
    // The return value is ignored: for new.zip nothing exists yet and before stays zeroed.
    lstat(path.c_str(), &before);
    auto old = readFile(path);
    Error err = writeBundle(path, {{"new.txt", std::string("new")}}, {});
    if (c.refusal.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      auto zip = readZip(path);
      EXPECT_EQ(memberText(zip, "new.txt"), "new") << c.name;
      EXPECT_EQ(zip.find("old.txt"), nullptr) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(contains(err.message(), c.refusal)) << c.name << ": " << err.message();
      struct stat after {};
      lstat(path.c_str(), &after);
      // The same inode and the same content show that a refused path was neither replaced nor
      // rewritten.
      EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
      EXPECT_EQ(readFile(path).value, old.value) << c.name;
    }
  }
  // The link's target is also left as it was.
  EXPECT_EQ(readFile(foreign).value, "someone's notes");
  // No attempt, whether it succeeded or was refused, leaves a ".tmp-" file behind.
  for (const std::string& name : fileNames(outDir_.path)) {
    EXPECT_FALSE(contains(name, ".tmp-")) << name;
  }
}

TEST_F(Bundle, IsReadableByItsOwnerAloneWhateverTheUmask) {
  // With umask 0, a mode of 0600 can only come from the writer setting it; the old umask is
  // restored before any assertion can return early.
  mode_t old = umask(0);
  Error err = writeBundle(out(), {{"a.txt", std::string("a")}}, {});
  umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A write that fails part way (here at the process's file-size limit) leaves
// the earlier bundle as it was and no temporary file beside it.
TEST_F(Bundle, AFailedWriteLeavesNoTemporaryAndKeepsTheEarlierBundle) {
  const std::string path = out();
  ASSERT_FALSE(writeBundle(path, {{"old.txt", std::string("old")}}, {}));
  const std::string before = readFile(path).value;
  // A fixed seed gives random bytes that compress poorly, so the zip stays larger than the 64 KiB
  // file-size limit.
  std::mt19937 gen(3);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = char(gen());
  // Runs in the death test's child process: with SIGXFSZ ignored, going past RLIMIT_FSIZE makes
  // the write fail with an error rather than killing the process, and the exit code reports
  // whether writeBundle returned that error.
  auto writeAtTheSizeLimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {};
    small.rlim_cur = small.rlim_max = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    Error err = writeBundle(path, {{"noise.bin", noise}}, {});
    // _Exit skips destructors and atexit handlers in the child.
    std::_Exit(err ? 0 : 1);
  };
  EXPECT_EXIT(writeAtTheSizeLimit(), ::testing::ExitedWithCode(0), "");
  // Back in the parent, only the earlier bundle is left in the folder, with its old bytes.
  EXPECT_EQ(fileNames(outDir_.path), std::vector<std::string>{"bundle.zip"});
  EXPECT_EQ(readFile(path).value, before);
}

TEST(BundleName, ComputerAndUtcTime) {
  struct Case {
    std::string computer;
    int64_t time;
    std::string want;
  };
  // Characters unfit for a file name (space, slash, dot, backslash, colon) each become "_", so "my
  // pc/..\x:" becomes "my_pc____x_"; an empty name becomes "unknown", and time 0 gives the epoch,
  // 19700101T000000Z.
  const std::vector<Case> cases = {
      {"PC-01", 1797501845, "gux-diagnostics-PC-01-20261217T100405Z.zip"},
      {"my pc/..\\x:", 0, "gux-diagnostics-my_pc____x_-19700101T000000Z.zip"},
      {"", 1797501845, "gux-diagnostics-unknown-20261217T100405Z.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultBundleName(c.computer, c.time), c.want);
}

}  // namespace
}  // namespace gux
