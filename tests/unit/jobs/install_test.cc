// The installer job against a loopback server: every outcome, with the job's
// files gone afterwards whatever happened.
#include "jobs/install_test_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "base/fileio.h"
#include "base/host.h"
#include "base/sha256.h"
#include "support/job_checks.h"
#include "support/portal_double.h"
#include "support/process_gone.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using nlohmann::json;
using testing::PortalDouble;

// An installer: prints how many arguments it got, each in brackets, and a
// line on standard error.
const std::string kInstaller =
    "#!/bin/sh\n"
    "printf 'args:%d' $#; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
    "echo '  on stderr  ' >&2\n"
    "exit 0\n";
const std::string kFailingInstaller = "#!/bin/sh\necho 'failing now'\nexit 3\n";

// Fixture for the job tests: each test gets a loopback portal serving the two installers above and
// a fresh temporary directory that run() hands to the job as the parent of its own working folder.
class InstallJob : public ::testing::Test {
 protected:
  // Both scripts are served under portal_.url(), so a payload builds its installer_url as
  // portal_.url() plus one of these paths.
  void SetUp() override {
    portal_.addFile("/files/setup.exe", kInstaller);
    portal_.addFile("/files/fail", kFailingInstaller);
  }
  // Serializes the payload so it takes the same path as raw text; the string overload exists so
  // tests can send empty or malformed payloads that no json value would produce.
  Result<wire::Document> run(const json& payload) { return run(payload.dump()); }
  Result<wire::Document> run(const std::string& payload) {
    // The two seconds bound the download: the stalling case below sends 1000 bytes in 10-byte
    // chunks every 30 ms, about 3 s in all, and so fails inside this limit.
    return runInstallIn(payload, dir_, std::chrono::seconds(2));
  }
  // Every file in the job's temporary directory.
  std::vector<std::string> leftovers() {
    // Directory order is unspecified, which is harmless because every test compares the result
    // with an empty list.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    return names;
  }

  // Members are built in declaration order: dir_ reads tmp_.path, so tmp_ has to stay above it.
  PortalDouble portal_;
  testing::TempDir tmp_{"gux-install"};
  const std::string dir_ = tmp_.path;
  // The digest of kInstaller as sha256Hex spells it, which the job reports back in its "sha256"
  // field.
  const std::string digest_ = sha256Hex(kInstaller);
};

// Runs each payload through the job and checks the result document, the returned error and that
// nothing was left behind, so the error paths are held to the same cleanup as success.
TEST_F(InstallJob, OutcomeTable) {
  const std::string url = portal_.url() + "/files/setup.exe";
  // An upper-case copy of the digest; its case expects success with the reported sha256 equal to
  // digest_, so the comparison ignores letter case.
  std::string upper = digest_;
  for (char& c : upper) c = char(std::toupper(c));
  const std::string failDigest = sha256Hex(kFailingInstaller);

  // The cases show that the digest is compared untrimmed, that a missing digest is compared as ""
  // after the download rather than refused beforehand, and that silent_args splits at runs of
  // blanks and tabs with quotes kept as ordinary characters.
  struct Case {
    std::string name;
    std::string payload;
    json document;
    std::string error;  // the returned error's text, or its start when it ends in "..."
  } cases[] = {
      {"missing payload", "", {{"error", "bad payload"}}, "bad payload: ..."},
      {"url of the wrong type",
       R"({"installer_url": 5})",
       {{"error", "bad payload"}},
       "bad payload: ..."},
      {"empty object", "{}", {{"error", "installer_url required"}}, "installer_url required"},
      {"null payload", "null", {{"error", "installer_url required"}}, "installer_url required"},
      {"upper-case digest, args split at runs of blanks",
       json{{"installer_url", url}, {"installer_sha256", upper}, {"silent_args", "/qn  /norestart"}}
           .dump(),
       {{"sha256", digest_}, {"output", "args:2 [/qn] [/norestart]\n  on stderr"}},
       ""},
      {"quotes give no grouping",
       json{{"installer_url", url},
            {"installer_sha256", digest_},
            {"silent_args", "\t/D=\"C:\\Program Files\\X\" /S\t"}}
           .dump(),
       {{"sha256", digest_},
        {"output", "args:3 [/D=\"C:\\Program] [Files\\X\"] [/S]\n  on stderr"}},
       ""},
      {"digest with a leading blank",
       json{{"installer_url", url}, {"installer_sha256", " " + digest_}}.dump(),
       {{"error", "hash mismatch"}, {"expected", " " + digest_}, {"got", digest_}},
       "installer hash mismatch"},
      {"digest with a trailing blank",
       json{{"installer_url", url}, {"installer_sha256", digest_ + " "}}.dump(),
       {{"error", "hash mismatch"}, {"expected", digest_ + " "}, {"got", digest_}},
       "installer hash mismatch"},
      {"empty digest",
       json{{"installer_url", url}}.dump(),
       {{"error", "hash mismatch"}, {"expected", ""}, {"got", digest_}},
       "installer hash mismatch"},
      {"installer exits with 3 (no extension in the URL)",
       json{{"installer_url", portal_.url() + "/files/fail"}, {"installer_sha256", failDigest}}
           .dump(),
       {{"sha256", failDigest}, {"output", "failing now"}, {"exitError", "exit status 3"}},
       "installer: exit status 3"},
  };
  // Each case runs separately in the same directory, so the leftovers check after every run also
  // proves that the previous case cleaned up.
  for (const auto& c : cases) {
    auto r = run(c.payload);
    EXPECT_EQ(r.value, c.document) << c.name;
    testing::expectJobError(r.err, c.error, c.name);
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << c.name;
  }
}

// The 404 body is downloaded and hashed like an installer; the status alone does not stop the job,
// and the mismatch reports the hash of the error page.
TEST_F(InstallJob, AnErrorPageIsHashedAndRejected) {
  portal_.respond("download", 404, "no such installer");
  auto r = run(
      json{{"installer_url", portal_.url() + "/files/gone.exe"}, {"installer_sha256", digest_}});
  EXPECT_EQ(r.value, (json{{"error", "hash mismatch"},
                           {"expected", digest_},
                           {"got", sha256Hex("no such installer")}}));
  EXPECT_EQ(r.err.message(), "installer hash mismatch");
  EXPECT_TRUE(leftovers().empty());
}

// A body cut off after 5000 of its 100000 bytes and one that stalls past the two-second limit both
// end in a "reading body" error.
TEST_F(InstallJob, DownloadFailuresAreReportedWithTheirOwnText) {
  // A body cut off mid-way, one that stalls longer than the limit, no server, a bad scheme.
  portal_.control("respond", {{"route", "download"},
                              {"status", 200},
                              {"body", std::string(100000, 'x')},
                              {"drop_after_bytes", 5000}});
  portal_.control("respond", {{"route", "download"},
                              {"status", 200},
                              {"body", std::string(1000, 'x')},
                              {"chunk_delay", 30},
                              {"chunk_size", 10}});
  struct Case {
    std::string url;
    std::string textHas;
  } cases[] = {
      {portal_.url() + "/files/cut.exe", "reading body"},
      {portal_.url() + "/files/stalls.exe", "reading body"},
      {"http://127.0.0.1:1/setup.exe", "Couldn't connect"},
      {"ftp://127.0.0.1/setup.exe", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = run(json{{"installer_url", c.url}, {"installer_sha256", digest_}});
    // An assertion rather than an expectation, because reading "error" from a document without it
    // would throw.
    ASSERT_TRUE(r.value.contains("error")) << c.url << ": " << r.value;
    std::string text = r.value["error"];
    EXPECT_NE(text.find(c.textHas), std::string::npos) << c.url << ": " << text;
    // A download failure yields a document holding only "error", and the returned error prefixes
    // the same text with "download: ".
    EXPECT_EQ(r.value.size(), 1u) << r.value;
    EXPECT_EQ(r.err.message(), "download: " + text);
    EXPECT_TRUE(leftovers().empty()) << c.url;
  }
}

// Checks the working folder's creation and the download file's name and mode.
TEST_F(InstallJob, TheTemporaryFileIsNewAndPrivate) {
  // A folder that cannot be made: the creation error comes back unwrapped.
  testing::TempDir blocked{"gux-install-parent"};
  // A plain file now sits where the job would need a folder, so creating
  // "file/missing/gux-install-..." fails at mkdir; writeFileAtomic returns no error on success.
  ASSERT_FALSE(writeFileAtomic(blocked / "file", "", kModePrivate));
  // The URL is unreachable and no digest is given, yet the error is from mkdir: the folder is made
  // before any download is tried.
  auto r = runInstallIn(json{{"installer_url", "http://127.0.0.1:1/x.exe"}}.dump(),
                        blocked / "file/missing", std::chrono::seconds(2));
  std::string text = r.value["error"];
  EXPECT_TRUE(text.starts_with("mkdir " + blocked.path + "/file/missing/gux-install-")) << text;
  // Unlike download and installer errors, this one carries no prefix.
  EXPECT_EQ(r.err.message(), text);

  // The file the job downloads into: owner only from its creation.
  auto file = createUniqueFile(dir_, "gux-installer-", kModePrivateProgram);
  ASSERT_TRUE(file.ok()) << file.err.message();
  struct stat st {};
  ASSERT_EQ(stat(file.value->path().c_str(), &st), 0);
  // 0700 means owner only, with execute so the downloaded installer can be run.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string name = baseName(file.value->path());
  EXPECT_TRUE(name.starts_with("gux-installer-")) << name;
  // 14 is the length of "gux-installer-"; everything after that prefix must be digits.
  EXPECT_EQ(name.find_first_not_of("0123456789", 14), std::string::npos) << name;
  // A second file never reuses the name.
  auto other = createUniqueFile(dir_, "gux-installer-", kModePrivateProgram);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value->path(), file.value->path());
}

// Checks that an MSI package is handed to msiexec instead of being run itself.
TEST_F(InstallJob, AnMsiPackageGoesThroughMsiexec) {
  // A stand-in msiexec first on the search path shows what it was given.
  std::string bin = dir_ + "-bin";
  std::filesystem::create_directories(bin);
  ASSERT_FALSE(writeFileAtomic(bin + "/msiexec", kInstaller, kModeProgram));
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  portal_.addFile("/dl", "an msi package");
  auto r = run(json{{"installer_url", portal_.url() + "/dl?file=Product.MSI"},
                    {"installer_sha256", sha256Hex("an msi package")},
                    {"silent_args", "/qn /norestart"}});
  // PATH is restored and the folder removed before any assertion, so a failed ASSERT cannot leave
  // the process with a changed search path.
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(bin);

  ASSERT_FALSE(r.err) << r.err.message();
  std::string output = r.value["output"];
  // The package is saved with the extension from the query.
  std::smatch m;
  // Four arguments: /i, the saved file inside a gux-install-N folder of dir_, then the two silent
  // args.
  ASSERT_TRUE(std::regex_match(output, m,
                               std::regex("args:4 \\[/i\\] \\[(.*/gux-install-[0-9]+/"
                                          "gux-installer-[0-9]+\\.msi)\\] "
                                          "\\[/qn\\] \\[/norestart\\]\n  on stderr")))
      << output;
  // Two dirName steps go from the file up through its gux-install-N folder to dir_.
  EXPECT_EQ(dirName(dirName(m[1].str())), dir_);
  EXPECT_TRUE(leftovers().empty());
}

// Checks an installer whose content the system refuses to execute.
TEST_F(InstallJob, AnInstallerThatCannotStart) {
  portal_.addFile("/files/broken.exe", "neither a program nor a script");
  auto r = run(json{{"installer_url", portal_.url() + "/files/broken.exe"},
                    {"installer_sha256", sha256Hex("neither a program nor a script")}});
  // The process never started, so output is empty, yet the hash is still reported and the exec
  // error lands in exitError.
  EXPECT_EQ(r.value["output"], "");
  EXPECT_EQ(r.value["sha256"], sha256Hex("neither a program nor a script"));
  std::string exitError = r.value["exitError"];
  EXPECT_NE(exitError.find("Exec format error"), std::string::npos) << exitError;
  EXPECT_EQ(r.err.message(), "installer: " + exitError);
  EXPECT_TRUE(leftovers().empty());
}

// An installer that prints its own path and its folder's mode, then leaves
// things in that folder: a subfolder with a read-only file, and links to the
// folder its first argument names. It exits with its second argument.
const std::string kLitteringInstaller =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo \"$0 $(stat -c %a \"$d\")\"\n"
    "mkdir \"$d/sub\" && echo x > \"$d/sub/file\" && chmod 400 \"$d/sub/file\"\n"
    "ln -s \"$1\" \"$d/dir-link\" && ln -s \"$1/precious\" \"$d/file-link\"\n"
    "exit \"$2\"\n";

// Checks a run without an explicit directory: it works under $ProgramData/GuxAgent and clears
// everything the installer left there.
TEST_F(InstallJob, TheInstallerRunsInAFreshPrivateFolderOfTheDataDirectory) {
  testing::TempDir programData{"gux-programdata"}, keep{"gux-keep"};
  ASSERT_FALSE(writeFileAtomic(keep / "precious", "precious", kModeShared));
  portal_.addFile("/files/litter.exe", kLitteringInstaller);
  const std::string data = programData / "GuxAgent";
  const char* oldProgramData = getenv("ProgramData");
  setenv("ProgramData", programData.path.c_str(), 1);

  std::set<std::string> folders;
  // Three runs, one of them failing with exit code 5; silent_args gives the script the folder its
  // links name as $1 and the exit code as $2.
  for (std::string exitCode : {"0", "5", "0"}) {
    auto r = RunInstall(json{{"installer_url", portal_.url() + "/files/litter.exe"},
                             {"installer_sha256", sha256Hex(kLitteringInstaller)},
                             {"silent_args", keep.path + " " + exitCode}}
                            .dump());
    // Exit code 5 is not one of the codes counted as success, so only that run returns an error.
    EXPECT_EQ(bool(r.err), exitCode != "0") << r.err.message();
    std::string output = r.value["output"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        output, m, std::regex("(.*)/(gux-install-[0-9]+)/gux-installer-[0-9]+\\.exe 700")))
        << output;
    EXPECT_EQ(m[1].str(), data);
    // A repeated gux-install-N name would fail the insert; each run gets a new folder.
    EXPECT_TRUE(folders.insert(m[2].str()).second) << "folder used twice: " << m[2];
    // The folder went with all it held; what its links named stayed.
    EXPECT_TRUE(std::filesystem::is_empty(data)) << data;
    // The links are removed without being followed, so their target is untouched.
    EXPECT_EQ(readFile(keep / "precious").value, "precious");
  }
  // ProgramData is restored or unset to match its state before the test.
  if (oldProgramData) {
    setenv("ProgramData", oldProgramData, 1);
  } else {
    unsetenv("ProgramData");
  }
}

// Inserts each control character into each passed-on string and expects refusal, with two
// exceptions: the empty string inserts nothing, and a tab in silent_args only separates the words.
TEST_F(InstallJob, ControlCharactersInStringsPassedOnAreRefused) {
  // Each string the job passes on, with a character put into its middle. A
  // tab only separates words in silent_args, which is split at white space.
  struct Field {
    std::string key, before, after;
    bool words;
  } fields[] = {
      {"installer_url", portal_.url() + "/files/", "setup.exe", false},
      {"silent_args", "/S ", "/x", true},
  };
  // The empty entry is the control run, with nothing inserted.
  const std::string chars[] = {std::string(1, '\0'), "\r", "\n", "\x1f", "\x7f", "\t", ""};
  size_t ran = 0;
  for (const Field& f : fields) {
    for (const std::string& c : chars) {
      json payload{{"installer_url", portal_.url() + "/files/setup.exe"},
                   {"installer_sha256", digest_},
                   {"silent_args", "/S /x"}};
      payload[f.key] = f.before + c + f.after;
      // The character's code goes in the name, since raw control characters would garble the
      // failure message; -1 marks the empty entry.
      const std::string name = f.key + " with char " + std::to_string(c.empty() ? -1 : int(c[0]));
      auto r = run(payload);
      // Eleven refusals and three runs in all: both empty insertions plus the tab in silent_args.
      if (!c.empty() && !(f.words && c == "\t")) {
        EXPECT_EQ(r.value, (json{{"error", "bad payload"}})) << name;
        EXPECT_EQ(r.err.message(), "bad payload: " + f.key + " holds a control character") << name;
      } else {
        ++ran;
        EXPECT_FALSE(r.err) << name << ": " << r.err.message();
        // "/S \t/x" still splits into the same two words as "/S /x".
        EXPECT_EQ(r.value["output"], "args:2 [/S] [/x]\n  on stderr") << name;
      }
      EXPECT_TRUE(leftovers().empty()) << name;
    }
  }
  // A refused payload fetches nothing.
  EXPECT_EQ(portal_.requests("download").size(), ran);
}

// Reserves above the free space are refused before any request, and the expected text names the
// reserve in GiB, MiB or bytes.
TEST_F(InstallJob, ADiskUnderTheReserveFetchesNothing) {
  auto free = freeDiskBytes(dir_);
  ASSERT_TRUE(free.ok()) << free.err.message();
  constexpr uint64_t kMiB = uint64_t(1) << 20, kGiB = uint64_t(1) << 30;
  // For example, 10.5 GiB free gives gib = 12 and mib = 10752 + 3 = 10755; both exceed the free
  // space.
  uint64_t gib = free.value / kGiB + 2, mib = free.value / kMiB + 3;
  // A multiple of 1024 MiB is a whole number of GiB, and that case needs its text in MiB.
  if (mib % 1024 == 0) ++mib;
  struct Case {
    uint64_t reserve;
    std::string text;
  } cases[] = {
      {gib * kGiB, "disk would keep less than " + std::to_string(gib) + " GiB free"},
      {mib * kMiB, "disk would keep less than " + std::to_string(mib) + " MiB free"},
      {free.value + kMiB + 1,
       "disk would keep less than " + std::to_string(free.value + kMiB + 1) + " bytes free"},
  };
  for (const auto& c : cases) {
    auto r = runInstallIn(
        json{{"installer_url", portal_.url() + "/files/setup.exe"}, {"installer_sha256", digest_}}
            .dump(),
        dir_, std::chrono::seconds(2), c.reserve);
    EXPECT_EQ(r.value, (json{{"error", c.text}}));
    EXPECT_EQ(r.err.message(), "download: " + c.text);
    EXPECT_TRUE(leftovers().empty());
  }
  // Counted once after all three cases: none of them reached the portal.
  EXPECT_EQ(portal_.requests("download").size(), 0u);
}

TEST_F(InstallJob, ADownloadStopsBeforeItEatsIntoTheReserve) {
  // 128 MiB on offer with 16 MiB of room above the reserve: the download
  // starts, and stops once the room is used up, long before its end.
  const size_t body = size_t(128) << 20;
  // The response declares 128 MiB and sends it all, so only the job's own check can end the
  // download early.
  testing::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                                "\r\n\r\n" + std::string(body, 'x'),
                            size_t(1) << 20);
  auto free = freeDiskBytes(dir_);
  ASSERT_TRUE(free.ok()) << free.err.message();
  // Odd, so the error states it in bytes.
  const uint64_t reserve = free.value - (uint64_t(16) << 20) - 1;
  auto r = runInstallIn(
      json{{"installer_url", server.url() + "/setup.exe"}, {"installer_sha256", digest_}}.dump(),
      dir_, std::chrono::seconds(10), reserve);
  const std::string text = "disk would keep less than " + std::to_string(reserve) + " bytes free";
  EXPECT_EQ(r.value, (json{{"error", text}}));
  EXPECT_EQ(r.err.message(), "download: " + text);
  // A single connection: the job does not retry after stopping.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(leftovers().empty());
}

// Checks that an installer over its time limit is ended along with a background child it started.
TEST_F(InstallJob, AnInstallerPastItsLimitIsEndedWithWhatItStarted) {
  testing::TempDir pids{"gux-install-pids"};
  // The script records its own pid and its background sleep's pid in files, then sleeps far past
  // the one-second limit.
  const std::string hangs = "#!/bin/sh\necho unpacking\nsleep 300 & echo $! > " + (pids / "child") +
                            "\necho $$ > " + (pids / "installer") + "\nsleep 300\n";
  portal_.addFile("/files/hangs.exe", hangs);
  auto r =
      runInstallIn(json{{"installer_url", portal_.url() + "/files/hangs.exe"},
                        {"installer_sha256", sha256Hex(hangs)}}
                       .dump(),
                   dir_, std::chrono::seconds(2), kInstallerDiskReserve, std::chrono::seconds(1));
  // Output written before the kill, "unpacking", is still returned.
  EXPECT_EQ(r.value, (json{{"sha256", sha256Hex(hangs)},
                           {"output", "unpacking"},
                           {"exitError", "timed out after 1s"}}));
  EXPECT_EQ(r.err.message(), "installer: timed out after 1s");
  for (const char* name : {"installer", "child"}) {
    auto pid = readFile(pids / name);
    ASSERT_TRUE(pid.ok()) << name;
    // Both processes must end, not only the installer the job started directly.
    EXPECT_TRUE(testing::goneSoon(uint32_t(std::stoul(pid.value)))) << name;
  }
  EXPECT_TRUE(leftovers().empty());
}

// judgeRun turns a program exit and any run error into the job's outcome.
TEST(JobProgram, ExitCodesAsAJobReadsThem) {
  struct Case {
    uint32_t code;
    // A run error decides the outcome, even over an exit code that would otherwise mean a restart.
    Error runError;  // a start error or the time limit
    std::string error;
    bool rebootRequired;
  } cases[] = {
      {0, {}, "", false},
      {3010, {}, "", true},  // success, restart required
      {1641, {}, "", true},  // success, restart started
      {1, {}, "exit status 1", false},
      {1603, {}, "exit status 1603", false},
      {3011, {}, "exit status 3011", false},
      {0xC0000135, {}, "exit status 0xc0000135", false},
      {0, Error::make("timed out after 60m0s"), "timed out after 60m0s", false},
      {3010, Error::make("timed out after 30s"), "timed out after 30s", false},
  };
  for (const auto& c : cases) {
    auto judged = judgeRun({ProgramExit{"out", c.code}, c.runError});
    const std::string name = std::to_string(c.code) + " " + c.error;
    testing::expectJobError(judged.err, c.error, name);
    EXPECT_EQ(judged.value.rebootRequired, c.rebootRequired) << name;
    // The output passes through unchanged in every case.
    EXPECT_EQ(judged.value.output, "out") << name;
  }
}

// installerExt matches ".msi" case-insensitively anywhere in the URL, host and query included, and
// ".msi" wins over ".exe" when both appear; a URL with neither gives "".
TEST(Installer, ExtensionFromTheUrl) {
  struct Case {
    std::string url, ext;
  } cases[] = {
      {"https://h/a/Setup.MSI", ".msi"},
      {"https://h/download?name=agent.msi&v=2", ".msi"},
      {"https://dl.msi-packages.example/setup.exe", ".msi"},  // anywhere, the host included
      {"https://h/a/setup.EXE", ".exe"},
      {"https://h/a/setup.exe?x.msi", ".msi"},
      {"https://h/download/12345", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installerExt(c.url), c.ext) << c.url;
}

// installerCommand runs an .msi file through msiexec with "/i" and the path before the split
// silent args; any other file is run directly.
TEST(Installer, CommandForTheFile) {
  struct Case {
    std::string path, args, program;
    std::vector<std::string> argv;
  } cases[] = {
      {"C:\\T\\gux-installer-1.msi",
       "/qn  /norestart",
       "msiexec",
       {"/i", "C:\\T\\gux-installer-1.msi", "/qn", "/norestart"}},
      {"C:\\T\\gux-installer-1.MsI", "", "msiexec", {"/i", "C:\\T\\gux-installer-1.MsI"}},
      {"C:\\T\\gux-installer-1.exe",
       " /S \t/v\"/qn\" ",
       "C:\\T\\gux-installer-1.exe",
       {"/S", "/v\"/qn\""}},
      // The extension of the last element only, either slash separating.
      {"C:\\x.msi\\gux-installer-1", "", "C:\\x.msi\\gux-installer-1", {}},
      {"/tmp/a.msi/gux-installer-1", "", "/tmp/a.msi/gux-installer-1", {}},
      {"C:/T/gux-installer-1.msi", "", "msiexec", {"/i", "C:/T/gux-installer-1.msi"}},
  };
  for (const auto& c : cases) {
    // Quotes stay inside their words, as in the job runs above.
    InstallerCommand cmd = installerCommand(c.path, c.args);
    EXPECT_EQ(cmd.program, c.program) << c.path;
    EXPECT_EQ(cmd.args, c.argv) << c.path;
  }
}

}  // namespace
}  // namespace gux
