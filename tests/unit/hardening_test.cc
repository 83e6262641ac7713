// Hostile and broken input: header values that would add headers, secrets in
// error texts, answers cut short or too long, log lines from outside values,
// records that need no rewrite, directories that are not ours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "client.h"
#include "config.h"
#include "fileio.h"
#include "log.h"
#include "portal_double.h"
#include "raw_server.h"
#include "removal.h"
#include "runner.h"
#include "temp_dir.h"

namespace gux {
namespace {

using gux::testing::closedPort;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PortalDouble;
using testing::RawServer;
using testing::TempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// -- header values --------------------------------------------------------

TEST(HeaderValues, OnlyValuesThatCannotBreakTheHeaderAreSent) {
  PortalDouble portal;
  struct Case {
    std::string value;
    bool sent;
  } cases[] = {
      {"Bearer cred-1", true},          {"tab\tinside", true},
      {"Bearer a+b/c=; \"q\"", true},   {std::string(4000, 'x'), true},
      {"cred\r\nX-Injected: 1", false}, {"cred\nX-Injected: 1", false},
      {"cred\rX-Injected: 1", false},   {std::string("cred\0X", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    portal.control("reset", json::object());
    HttpClient hc;
    hc.timeout = std::chrono::seconds(10);
    for (const char* name : {"Authorization", "x-vercel-protection-bypass"}) {
      auto r = hc.send({"POST", portal.url() + "/api/agent/checkin", {{name, c.value}}, "{}"});
      if (c.sent) {
        ASSERT_TRUE(r.ok()) << r.err.message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(contains(r.err.message(), "control character")) << r.err.message();
      }
    }
    json reqs = portal.requests();
    ASSERT_EQ(reqs.size(), c.sent ? 2u : 0u);
    if (c.sent) {
      EXPECT_EQ(PortalDouble::header(reqs[0], "Authorization"), c.value);
      EXPECT_EQ(PortalDouble::header(reqs[1], "x-vercel-protection-bypass"), c.value);
      for (const auto& req : reqs) EXPECT_EQ(PortalDouble::header(req, "X-Injected"), "<absent>");
    }
  }
}

TEST(EnrollAnswer, CredentialMustBeSendableAndBounded) {
  PortalDouble portal;
  struct Case {
    std::string credential;
    std::string error;  // empty: accepted
  } cases[] = {
      {"cred-ok", ""},
      {std::string(kMaxCredential, 'c'), ""},
      {std::string(kMaxCredential + 1, 'c'), "credential longer than 65536 bytes"},
      {"cred\r\nX-Injected: 1", "credential holds a control character"},
      {"cred\nGET / HTTP/1.1", "credential holds a control character"},
      {std::string("cred\0", 5), "credential holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential.substr(0, 40));
    portal.respond("enroll", 200, json{{"deviceId", "dev-x"}, {"credential", c.credential}}.dump());
    Client client;
    client.Portal = portal.url();
    auto r = client.Enroll("gux_enr_tok", {});
    EXPECT_EQ(r.err ? r.err.message() : "", c.error);
  }
}

TEST(EnrollAnswer, LoopRefusesAHostileCredentialAndKeepsNothing) {
  PortalDouble portal;
  TempDir dir;
  portal.respond("enroll", 200, R"({"deviceId":"d","credential":"c\r\nX-Injected: 1"})");
  Error err = runLoop({portal.url(), "gux_enr_tok", ""}, dir / "state.json", true, nullptr);
  EXPECT_EQ(err.message(), "credential holds a control character");
  EXPECT_FALSE(pathExists(dir / "state.json"));
  EXPECT_EQ(portal.requests("checkin").size(), 0u);
}

TEST(ConfigValues, ControlCharactersAreRefusedBeforeAnyRequest) {
  PortalDouble portal;
  TempDir dir;
  struct Case {
    Config cfg;
    std::string error;
  } cases[] = {
      {{portal.url(), "gux_enr_tok\r\nX-Injected: 1", ""}, "token holds a control character"},
      {{portal.url(), "gux_enr_tok", "byp\nX-Injected: 1"}, "bypass holds a control character"},
      {{portal.url() + "\r\n", "gux_enr_tok", ""}, "portal holds a control character"},
      {{portal.url(), std::string("tok\0", 4), ""}, "token holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(runLoop(c.cfg, dir / "state.json", true, nullptr).message(), c.error);
    EXPECT_EQ(saveConfig(dir / "data", c.cfg).message(), c.error);
    EXPECT_FALSE(pathExists(dir / "data"));
  }
  EXPECT_EQ(portal.requests().size(), 0u);
  // Ordinary values pass.
  EXPECT_FALSE(checkConfig({"https://portal.example.com", "gux_enr_tok", "tab\tok \xe2\x82\xac"}));
}

// -- secrets in error texts -------------------------------------------------

TEST(SecretsInMessages, JsonSyntaxErrorsNameAPositionAndQuoteNothing) {
  struct Case {
    std::string text;
    std::string position;
  } cases[] = {
      {R"({"token": "gux_enr_SECRET")", "line 1, column 27"},
      {"{\n  \"bypass\": \"SECRET\",\n  \"x\": SECRET\n}", "line 3, column 8"},
      {R"({"credential":"SECRET"} trailing)", "line 1, column 27"},
      {"SECRET", "line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = wire::validate(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid JSON: syntax error at " + c.position);
  }
}

TEST(SecretsInMessages, BrokenFilesAndAnswersDoNotLeakTheirContent) {
  TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir / "config.json",
                               "{\"portal\":\"https://p\",\"token\":\"gux_enr_SECRET\",\"bypass\":"
                               "\"BYPASS_SECRET\"",
                               kModePrivate));
  auto cfg = loadConfig(dir.path);
  ASSERT_TRUE(cfg.err);
  EXPECT_FALSE(contains(cfg.err.message(), "SECRET")) << cfg.err.message();

  PortalDouble portal;
  portal.respond("enroll", 200, R"({"deviceId":"d","credential":"CRED_SECRET")");
  Client client;
  client.Portal = portal.url();
  auto r = client.Enroll("tok", {});
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(contains(r.err.message(), "SECRET")) << r.err.message();
}

TEST(SecretsInMessages, UrlUserInformationIsHidden) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:pw@portal.example.com/api", "https://***@portal.example.com/api"},
      {"https://a@b@portal.example.com", "https://***@portal.example.com"},
      {"http://pw@[::1]:8080/x?y=@z", "http://***@[::1]:8080/x?y=@z"},
      {"https://portal.example.com/p?q=a@b", "https://portal.example.com/p?q=a@b"},
      {"https://portal.example.com", "https://portal.example.com"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;

  // Every transport error names the request with the URL as shown.
  Client client;
  client.Portal = "http://agent:PASSWORD@127.0.0.1:" + std::to_string(closedPort());
  auto r = client.Checkin("cred", "0.1.11", "online");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(contains(r.err.message(), "PASSWORD")) << r.err.message();
  EXPECT_TRUE(contains(r.err.message(), "http://***@127.0.0.1:")) << r.err.message();
  auto d = client.GetBytes(client.Portal + "/files/x");
  ASSERT_TRUE(d.err);
  EXPECT_FALSE(contains(d.err.message(), "PASSWORD")) << d.err.message();
}

// -- answers cut short --------------------------------------------------------

const char kCheckinBody[] = R"({"config":{"uninstallProtection":false,"trayVisible":false}})";

TEST(CutAnswers, AnAnswerEndingEarlyFailsTheCall) {
  const std::string body = kCheckinBody;
  char hexSize[16];
  std::snprintf(hexSize, sizeof hexSize, "%zx", body.size());
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string raw;
    bool ok;
  } cases[] = {
      {"whole, with length",
       ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true},
      {"whole, chunked", chunked + hexSize + "\r\n" + body + "\r\n0\r\n\r\n", true},
      {"length 300, closed after the headers", ok + "Content-Length: 300\r\n\r\n", false},
      {"length 300, closed mid-body", ok + "Content-Length: 300\r\n\r\n{\"config\":", false},
      {"chunked, no final chunk", chunked + "2\r\n{}\r\n", false},
      {"chunked, headers only", chunked, false},
      {"chunked, cut inside a chunk", chunked + hexSize + "\r\n" + body.substr(0, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server(c.raw);
    Client client;
    client.Portal = server.url();
    client.hc.timeout = std::chrono::seconds(20);
    auto r = client.Checkin("cred", "0.1.11", "online");
    EXPECT_EQ(r.ok(), c.ok) << r.err.message();
    if (!c.ok) {
      EXPECT_TRUE(contains(r.err.message(), "reading body")) << r.err.message();
    }
  }
}

TEST(CutAnswers, TheLoopKeepsTheSettingsItHad) {
  TempDir dir;
  const std::string state = R"({"deviceId":"d","credential":"cred","intervalSec":60})";
  const std::string removal = R"({"protection":true,"authorized":false})";
  const std::string tray = R"({"trayVisible":true,"version":"0.1.11"})";
  ASSERT_FALSE(writeFileAtomic(dir / "state.json", state, kModePrivate));
  ASSERT_FALSE(writeFileAtomic(dir / "removal.json", removal, kModeShared));
  ASSERT_FALSE(writeFileAtomic(dir / "tray.json", tray, kModeShared));
  for (const char* raw : {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"}) {
    SCOPED_TRACE(raw);
    RawServer server(raw);
    currentProtection.store(1);
    EXPECT_FALSE(runLoop({server.url(), "", ""}, dir / "state.json", true, nullptr));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(readFile(dir / "removal.json").value, removal);
    EXPECT_EQ(readFile(dir / "tray.json").value, tray);
    EXPECT_EQ(readFile(dir / "state.json").value, state);
    EXPECT_EQ(currentProtection.load(), 1);
  }
}

// -- unbounded answers ----------------------------------------------------------

TEST(AnswerSize, ApiAnswersAreCappedDownloadsAreNot) {
  PortalDouble portal;
  // Valid JSON of an exact size: an object padded with spaces.
  auto padded = [](size_t size) { return "{}" + std::string(size - 2, ' '); };
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kMaxApiAnswer, true}, {kMaxApiAnswer + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    portal.respond("checkin", 200, padded(c.size));
    Client client;
    client.Portal = portal.url();
    auto r = client.Checkin("cred", "0.1.11", "online");
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.err.message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(contains(r.err.message(), "reading body: answer longer than 8388608 bytes"))
          << r.err.message().substr(0, 300);
    }
  }
  portal.respond("download", 200, padded(kMaxApiAnswer + 100));
  Client client;
  auto d = client.GetBytes(portal.url() + "/files/big");
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.size(), kMaxApiAnswer + 100);
}

TEST(AnswerSize, ErrorTextsQuoteAtMost512Bytes) {
  const std::string ell = "\xe2\x80\xa6";
  struct Case {
    std::string body;
    std::string quoted;
  } cases[] = {
      {"", ""},
      {"boom", "boom"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::string(512, 'x') + ell},
      // A two-byte character across the cut is left out whole.
      {std::string(511, 'x') + "\xc3\xa9" + "yz", std::string(511, 'x') + ell},
      {std::string(100000, 'x'), std::string(512, 'x') + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteAnswer(c.body), c.quoted) << c.body.size();

  PortalDouble portal;
  portal.respond("checkin", 500, std::string(100000, 'e'));
  Client client;
  client.Portal = portal.url();
  auto r = client.Checkin("cred", "0.1.11", "online");
  EXPECT_EQ(r.err.message(), "/api/agent/checkin -> 500: " + std::string(512, 'e') + ell);
}

// -- the deadline against trickling headers -------------------------------------

TEST(Deadline, HoldsWhileHeadersTrickle) {
  // Headers that would take 40 s, one byte every 0.2 s, against 2 s allowed.
  RawServer server("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n", 1,
                   std::chrono::milliseconds(200));
  HttpClient hc;
  hc.timeout = std::chrono::seconds(2);
  auto start = std::chrono::steady_clock::now();
  auto r = hc.send({"GET", server.url() + "/api/agent/checkin", {}, ""});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  std::string lower = r.err.message();
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(contains(lower, "timeout")) << r.err.message();
  EXPECT_LT(took, std::chrono::seconds(15));
}

// -- log lines -------------------------------------------------------------------

TEST(LogLines, ControlCharactersAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"enrolled as device dev-1", "enrolled as device dev-1"},
      {"enrolled as device x\n2099/01/01 00:00:00 FORGED",
       "enrolled as device x\\n2099/01/01 00:00:00 FORGED"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul\0bell\a esc\x1b", 14), "nul\\x00bell\\x07 esc\\x1b"},
      {"Updated \xe2\x80\x94 re-run", "Updated \xe2\x80\x94 re-run"},
  };
  struct tm t {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  for (const auto& c : cases) {
    EXPECT_EQ(log::formatLine(c.message, t), "2026/12/16 00:00:00 " + c.written + "\n");
  }
}

TEST(LogLines, TheLogFileIsRotatedPast10MiB) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  ASSERT_FALSE(writeFileAtomic(path + ".1", "an older copy\n", kModeShared));
  ASSERT_FALSE(writeFileAtomic(path, std::string(log::kRotateBytes, 'o') + "\n", kModeShared));
  // The logger is process-wide: redirect it in a child of its own.
  EXPECT_EXIT(
      {
        if (log::redirectToFile(path)) std::exit(3);
        log::info("first line after the limit");
        log::info("second line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string rotated = readFile(path + ".1").value;
  EXPECT_EQ(rotated.size(), log::kRotateBytes + 1);
  std::string fresh = readFile(path).value;
  EXPECT_TRUE(contains(fresh, " first line after the limit\n")) << fresh;
  EXPECT_TRUE(contains(fresh, " second line\n")) << fresh;
  EXPECT_LT(fresh.size(), 200u);
}

// -- records and directories ------------------------------------------------------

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

}  // namespace
}  // namespace gux
