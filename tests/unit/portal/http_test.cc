// HttpClient and streamGet against the portal double on loopback: what goes on
// the wire, redirects, cut and slow bodies, and the errors before any answer;
// and the redirect rules both platforms share.
#include "portal/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/text.h"
#include "portal/http_transport.h"
#include "support/contains.h"
#include "support/portal_double.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"

namespace gux {
namespace {

using gux::testing::closedPort;
using testing::contains;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PortalDouble;
using testing::RawServer;

// Control requests to the double go through curl directly, not the client under test.
std::string control(const std::string& url, const std::string& body = {}, bool post = true) {
  // Opens a fresh curl handle per call. CURLOPT_NOPROXY "*" keeps control traffic off any proxy
  // the environment names, including the ones ProxyFromEnvironment installs later in the suite.
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Setting POSTFIELDS is what turns the transfer into a POST; with post false curl sends its
  // default GET. The body pointer stays valid because `body` outlives curl_easy_perform.
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // A transport error or a non-200 status is recorded with ADD_FAILURE rather than a fatal
  // assertion, so the calling test keeps running, and whatever text arrived is still returned.
  if (rc != CURLE_OK || status != 200) {
    ADD_FAILURE() << "portal control " << url << ": " << curl_easy_strerror(rc) << " " << status;
  }
  return out;
}

// One portal double process (tests/portal/portal.py), stopped with its object.
class Portal {
 public:
  // Starts the double in a child process with port 0, so it picks free ports and reports them in a
  // JSON ready file. The constructor then polls for that file and reads the URLs from it.
  explicit Portal(bool https) {
    char tmpl[] = "/tmp/gux-http-test-XXXXXX";
    // mkdtemp rewrites `tmpl` in place and returns a pointer into it. The path is copied into dir_
    // before the array goes out of scope.
    dir_ = mkdtemp(tmpl);
    std::string ready = (dir_ / "ready.json").string();
    std::string script = std::string(GUX_SOURCE_DIR) + "/tests/portal/portal.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--http-port", "0",
                                     "--ready-file",     ready};
    if (https) {
      args.insert(args.end(), {"--https-port", "0", "--tls-dir", (dir_ / "tls").string()});
    } else {
      args.push_back("--no-https");
    }
    // In the child, pid_ is 0 and the args strings are the child's own copies, so handing out
    // their data() pointers to execv is sound.
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The double's output goes to /dev/null so it does not mix into the test log.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the atexit handlers and stdio flushing
      // inherited from the parent test process.
      _exit(127);
    }
    // Polls at most 600 times 50 ms, that is 30 s. A file that never appears ends the wait and
    // falls through to the parse below.
    for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ready);
    // With exceptions off, a missing or unparsable ready file yields a discarded value instead of
    // throwing. The URLs then stay empty and the failure is reported once.
    json info = json::parse(in, nullptr, false);
    if (info.is_discarded()) {
      ADD_FAILURE() << "portal double did not start";
      return;
    }
    httpUrl = info["http_url"].get<std::string>();
    if (https) {
      httpsUrl = info["https_url"].get<std::string>();
      caPem = info["ca_pem"].get<std::string>();
    }
  }
  // Only a child that was actually forked is signalled. waitpid reaps it, so no zombie outlives
  // the fixture.
  ~Portal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    fs::remove_all(dir_, ec);
  }

  void reset() { control(httpUrl + "/_portal/reset"); }
  void respond(const json& answer) { control(httpUrl + "/_portal/respond", answer.dump()); }
  // Recorded requests are fetched with a GET, since post is false. Each entry has method, path,
  // scheme, headers, body and body_b64 fields, as the tests read them.
  json requests() { return json::parse(control(httpUrl + "/_portal/requests", {}, false)); }

  // These stay empty when the double did not start. httpsUrl and caPem are filled only for an
  // https instance.
  std::string httpUrl, httpsUrl, caPem;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Values of every header with this name in a recorded request.
std::vector<std::string> headerValues(const json& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : req["headers"]) {
    if (equalFoldAscii(h[0].get<std::string>(), name)) out.push_back(h[1].get<std::string>());
  }
  return out;
}

// streamGet with what arrives appended to `body`.
Result<int> downloadInto(const std::string& url, std::string& body, std::chrono::seconds stall) {
  return streamGet(
      url,
      [&](std::string_view chunk) {
        body.append(chunk);
        return Error();
      },
      stall);
}

// Decodes standard base64. Each alphabet character adds 6 bits to `acc`, and a byte is emitted
// whenever 8 or more bits are pending, so four characters give three bytes. Decoding stops at the
// first character outside the alphabet.
std::string fromBase64(const std::string& in) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : in) {
    size_t v = digits.find(ch);
    if (v == std::string::npos) break;  // '=' padding
    // `acc` is unsigned, so bits shifted past the top simply wrap away. Only the pending low bits,
    // fewer than 14, are ever read.
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not rescanned.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Two doubles on separate ports are shared by the whole suite, giving two distinct origins. Each
// test starts from a reset of both.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: an HTTP proxy from the environment must not get in the way.
    setenv("no_proxy", "*", 1);
    // b_ exists only to be another port, and so another origin, for the cross-host redirect cases.
    a_ = new Portal(false);
    b_ = new Portal(false);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  void SetUp() override {
    // Reset clears scripted answers and recorded requests. The tests rely on that when they expect
    // an exact request count.
    a_->reset();
    b_->reset();
  }

  static Portal* a_;
  static Portal* b_;
};
Portal* HttpTest::a_ = nullptr;
Portal* HttpTest::b_ = nullptr;

// Each case must reach the double byte for byte: method, path with its percent escape and query,
// body, and each given header exactly once.
TEST_F(HttpTest, RequestArrivesExactly) {
  struct Case {
    std::string method, path, body;
    std::vector<HttpHeader> headers;
  } cases[] = {
      {"POST",
       "/api/agent/checkin",
       R"({"status":"online"})",
       {{"Authorization", "Bearer cred-1"},
        {"Content-Type", "application/json"},
        {"X-Trace", "a b,c"}}},
      {"POST", "/api/agent/jobs/j%201/result", std::string("\0bin\xff\r\n", 7), {}},
      {"POST", "/empty", "", {{"Authorization", "Bearer t"}}},
      {"GET", "/files/agent.msi?v=2", "", {{"Authorization", "Bearer t"}, {"X-Trace", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    a_->reset();
    HttpClient client;
    auto res = client.send({c.method, a_->httpUrl + c.path, c.headers, c.body});
    ASSERT_TRUE(res.ok()) << res.err.message();
    json reqs = a_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const json& got = reqs[0];
    EXPECT_EQ(got["method"], c.method);
    EXPECT_EQ(got["path"], c.path);
    // The body is compared through its base64 form because it may hold bytes the JSON text field
    // cannot carry.
    EXPECT_EQ(fromBase64(got["body_b64"]), c.body);
    for (const auto& h : c.headers) {
      EXPECT_EQ(headerValues(got, h.name), std::vector<std::string>{h.value}) << h.name;
    }
    // A POST always announces Content-Length equal to the body size, 0 for "/empty". A POST
    // without caller headers gets no Content-Type added. A GET carries neither a length nor
    // Transfer-Encoding.
    if (c.method == "POST") {
      EXPECT_EQ(headerValues(got, "Content-Length"),
                std::vector<std::string>{std::to_string(c.body.size())});
      if (c.headers.empty()) {
        EXPECT_TRUE(headerValues(got, "Content-Type").empty());
      }
    } else {
      EXPECT_TRUE(headerValues(got, "Content-Length").empty());
      EXPECT_TRUE(headerValues(got, "Transfer-Encoding").empty());
    }
  }
}

// Non-2xx statuses are answers, not errors: res.ok() holds for 401 and 500 alike. The last case is
// 3 << 20 bytes, that is 3 MiB.
TEST_F(HttpTest, StatusAndBodyPassThrough) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"ok":true})"},
      {204, ""},
      {401, R"({"error":"unauthorized"})"},
      {500, "boom"},
      {200, std::string(3 << 20, 'z')},
  };
  HttpClient client;  // one client for all: answers must not leak into each other
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each respond scripts the next answer for the route.
    a_->respond({{"route", "/x"}, {"status", c.status}, {"body", c.body}});
    auto res = client.send({"GET", a_->httpUrl + "/x", {}, ""});
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.status, c.status);
    EXPECT_EQ(res.value.body, c.body);
    EXPECT_FALSE(res.value.bodyError) << res.value.bodyError.message();
  }
}

// 301, 302 and 303 turn the POST into a bodiless GET, while 307 and 308 resend it. Authorization
// survives only while the host name and port stay those of A.
TEST_F(HttpTest, RedirectsRewriteMethodAndGuardAuthorization) {
  // {A} and {B} stand for the two portals' base URLs; the redirect starts at {A}/a/start.
  struct Case {
    int code;
    std::string location;
    bool toB;
    bool keepsPost;
    bool keepsAuth;
  } cases[] = {
      {301, "{A}/a/target", false, false, true},
      {302, "/a/target", false, false, true},
      {303, "target", false, false, true},
      {307, "//{hostA}/a/target", false, true, true},
      {308, "../a/target?q=1", false, true, true},
      {302, "{B}/a/target", true, false, false},
      {307, "{B}/a/target", true, true, false},
      // Same address, other host name: still another host.
      {302, "http://localhost:{portA}/a/target", false, false, false},
  };
  std::string hostA = a_->httpUrl.substr(std::string("http://").size());
  std::string portA = hostA.substr(hostA.rfind(':') + 1);
  for (const auto& c : cases) {
    std::string loc = replaceAll(c.location, "{A}", a_->httpUrl);
    loc = replaceAll(loc, "{B}", b_->httpUrl);
    loc = replaceAll(loc, "{hostA}", hostA);
    loc = replaceAll(loc, "{portA}", portA);
    SCOPED_TRACE(std::to_string(c.code) + " " + loc);
    a_->reset();
    b_->reset();
    // The request log is read from the portal the redirect lands on, so the cross-port cases look
    // at b_.
    Portal* target = c.toB ? b_ : a_;
    a_->respond({{"route", "/a/start"}, {"status", c.code}, {"headers", {{"Location", loc}}}});
    target->respond({{"route", "/a/target"}, {"status", 200}, {"body", "arrived"}});

    HttpClient client;
    auto res = client.send({"POST",
                            a_->httpUrl + "/a/start",
                            {{"Authorization", "Bearer s3cret"}, {"X-Trace", "7"}},
                            "payload"});
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.status, 200);
    EXPECT_EQ(res.value.body, "arrived");

    json reqs = target->requests();
    ASSERT_FALSE(reqs.empty());
    const json& got = reqs.back();
    // Only the first 9 characters, the length of "/a/target", are compared, so the query added by
    // the 308 case does not matter.
    EXPECT_EQ(got["path"].get<std::string>().substr(0, 9), "/a/target");
    EXPECT_EQ(got["method"], c.keepsPost ? "POST" : "GET");
    EXPECT_EQ(got["body"], c.keepsPost ? "payload" : "");
    if (!c.keepsPost) {
      // A rewritten GET must not keep a stale Content-Length from the POST.
      EXPECT_TRUE(headerValues(got, "Content-Length").empty());
    }
    EXPECT_EQ(headerValues(got, "Authorization"),
              c.keepsAuth ? std::vector<std::string>{"Bearer s3cret"} : std::vector<std::string>{});
    // Headers other than the guarded ones go on to every hop, cross-origin included.
    EXPECT_EQ(headerValues(got, "X-Trace"), std::vector<std::string>{"7"});
  }
}

TEST_F(HttpTest, SecretsStayWithTheFirstOrigin) {
  // Authorization and the bypass secret go only where the request started; a
  // hop to another host, port or scheme gets neither. Other headers go on.
  std::string hostA = a_->httpUrl.substr(std::string("http://").size());
  std::string portA = hostA.substr(hostA.rfind(':') + 1);
  struct Target {
    std::string location;
    bool toB;
    bool home;
  } targets[] = {
      {a_->httpUrl + "/a/target", false, true},
      {"/a/target", false, true},
      {b_->httpUrl + "/a/target", true, false},                   // another port
      {"http://localhost:" + portA + "/a/target", false, false},  // another host name
  };
  // Every redirect code meets every target, 20 runs in all. Only the two targets on A's own origin
  // are marked home.
  for (int code : {301, 302, 303, 307, 308}) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::to_string(code) + " " + t.location);
      a_->reset();
      b_->reset();
      Portal* target = t.toB ? b_ : a_;
      a_->respond(
          {{"route", "/a/start"}, {"status", code}, {"headers", {{"Location", t.location}}}});
      target->respond({{"route", "/a/target"}, {"status", 200}, {"body", "arrived"}});
      HttpClient client;
      auto res = client.send({"POST",
                              a_->httpUrl + "/a/start",
                              {{"Authorization", "Bearer s3cret"},
                               {"x-vercel-protection-bypass", "byp4ss"},
                               {"X-Trace", "7"}},
                              "payload"});
      ASSERT_TRUE(res.ok()) << res.err.message();
      EXPECT_EQ(res.value.body, "arrived");
      // Checks that the bypass header really left on the first request, so its absence at a
      // foreign target can only come from the redirect handling.
      json start = a_->requests().front();
      EXPECT_EQ(headerValues(start, "x-vercel-protection-bypass"),
                std::vector<std::string>{"byp4ss"});
      const json got = target->requests().back();
      EXPECT_EQ(got["path"], "/a/target");
      // Yields the one expected value on a home target and an empty list elsewhere.
      auto expect = [&](const char* v) {
        return t.home ? std::vector<std::string>{v} : std::vector<std::string>{};
      };
      EXPECT_EQ(headerValues(got, "Authorization"), expect("Bearer s3cret"));
      EXPECT_EQ(headerValues(got, "x-vercel-protection-bypass"), expect("byp4ss"));
      EXPECT_EQ(headerValues(got, "X-Trace"), std::vector<std::string>{"7"});
    }
  }
}

// Scripted answers for one route are served in order. c.redirects 302s followed by a 200 means 10
// redirects still succeed, while the 11th redirect fails with the fixed text.
TEST_F(HttpTest, RedirectLimit) {
  struct Case {
    int redirects;
    bool ok;
  } cases[] = {{10, true}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    a_->reset();
    for (int i = 0; i < c.redirects; ++i) {
      a_->respond({{"route", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}});
    }
    a_->respond({{"route", "/loop"}, {"status", 200}, {"body", "end"}});
    HttpClient client;
    std::string url = a_->httpUrl + "/loop";
    auto res = client.send({"GET", url, {}, ""});
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.err.message();
      EXPECT_EQ(res.value.body, "end");
    } else {
      // The error text is the method in title case, the quoted starting URL, then the reason. The
      // same shape is checked throughout this file.
      EXPECT_EQ(res.err.message(), "Get \"" + url + "\": stopped after 10 redirects");
    }
  }
}

TEST_F(HttpTest, RedirectsNotFollowed) {
  // A redirect to a target the client cannot send to fails with the target
  // named (its password hidden); a 3xx without a target is the answer itself.
  std::string start = a_->httpUrl + "/a/start";
  std::string label = "Post \"" + start + "\": ";
  // The first two cases are redirects that cannot be followed. A 3xx with no Location, or with one
  // of only spaces, comes back as the answer with its own body.
  struct Case {
    int code;
    std::vector<std::string> location;  // none, or the one Location header
    std::string error;                  // "" when the 3xx is the answer
  } cases[] = {
      {302,
       {"ftp://user:pw@127.0.0.1/x"},
       label + "redirect to \"ftp://***@127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {307, {"http://[::1/x"}, label + "redirect to \"http://[::1/x\": invalid URL"},
      {301, {}, ""},
      {308, {"  "}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " +
                 (c.location.empty() ? "no Location" : c.location[0]));
    a_->reset();
    json headers = json::object();
    if (!c.location.empty()) headers["Location"] = c.location[0];
    a_->respond(
        {{"route", "/a/start"}, {"status", c.code}, {"headers", headers}, {"body", "moved"}});
    HttpClient client;
    auto res = client.send({"POST", start, {}, "payload"});
    // Exactly one request reaches the double in every case, so neither a refused nor a blank
    // redirect sends a second hop.
    EXPECT_EQ(a_->requests().size(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(res.ok()) << res.err.message();
      EXPECT_EQ(res.value.status, c.code);
      EXPECT_EQ(res.value.body, "moved");
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err.message().substr(0, c.error.size()), c.error) << res.err.message();
    EXPECT_FALSE(contains(res.err.message(), "pw")) << res.err.message();
  }
}

// 1.2 s plus 1.2 s is 2.4 s, over the 2 s allowed, so the timeout must cover the whole redirect
// chain rather than restart at each hop.
TEST_F(HttpTest, OneDeadlineForAllHops) {
  // Two hops of 1.2 s each against 2 s allowed: each alone would fit.
  a_->respond({{"route", "/a/start"},
               {"status", 302},
               {"headers", {{"Location", "/a/target"}}},
               {"delay", 1.2}});
  a_->respond({{"route", "/a/target"}, {"status", 200}, {"body", "late"}, {"delay", 1.2}});
  HttpClient client;
  client.timeout = std::chrono::seconds(2);
  std::string url = a_->httpUrl + "/a/start";
  auto res = client.send({"GET", url, {}, ""});
  ASSERT_FALSE(res.ok()) << res.value.body;
  std::string msg = res.err.message();
  EXPECT_TRUE(msg.starts_with("Get \"" + url + "\": ")) << msg;
  // The reason is matched without regard to case.
  for (char& ch : msg) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(contains(msg, "timeout")) << res.err.message();
}

TEST_F(HttpTest, ARedirectsOwnBodyIsNotRead) {
  // The redirect's body would take 100 s to arrive; the hop goes on at once,
  // for an API call and a download alike.
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "streamGet" : "send");
    a_->reset();
    // 100 bytes in chunks of 10, each after a 10 s delay, would take 100 s to arrive.
    a_->respond({{"route", "/a/start"},
                 {"status", 302},
                 {"headers", {{"Location", "/a/target"}}},
                 {"body", std::string(100, 'r')},
                 {"chunk_size", 10},
                 {"chunk_delay", 10}});
    a_->respond({{"route", "/a/target"}, {"status", 200}, {"body", "arrived"}});
    auto start = std::chrono::steady_clock::now();
    std::string body;
    if (download) {
      auto res = downloadInto(a_->httpUrl + "/a/start", body, std::chrono::seconds(30));
      ASSERT_TRUE(res.ok()) << res.err.message();
      EXPECT_EQ(res.value, 200);
    } else {
      HttpClient client;
      client.timeout = std::chrono::seconds(30);
      auto res = client.send({"GET", a_->httpUrl + "/a/start", {}, ""});
      ASSERT_TRUE(res.ok()) << res.err.message();
      EXPECT_FALSE(res.value.bodyError) << res.value.bodyError.message();
      body = res.value.body;
    }
    EXPECT_EQ(body, "arrived");
    // Staying under 8 s shows the redirect's body was abandoned rather than read to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
}

TEST_F(HttpTest, DownloadsFollowTheSameRedirects) {
  // Only the final answer's body reaches the sink; the redirects' own bodies
  // do not, and their count has the API calls' limit.
  std::string hostA = a_->httpUrl.substr(std::string("http://").size());
  struct Redirect {
    std::string route;
    int code;
    std::string location;
  };
  // Ten and eleven redirects to the same route sit on either side of the 10-redirect limit.
  const std::vector<Redirect> loop10(10, {"/a/start", 302, "/a/start"});
  const std::vector<Redirect> loop11(11, {"/a/start", 302, "/a/start"});
  struct Case {
    std::vector<Redirect> redirects;
    Portal* lands;
    std::string finalRoute;
    std::string error;  // "" when the download succeeds
  } cases[] = {
      {{{"/a/start", 301, "/a/target"}}, a_, "/a/target", ""},
      {{{"/a/start", 302, "target"}, {"/a/target", 303, "//" + hostA + "/a/end"}},
       a_,
       "/a/end",
       ""},
      {{{"/a/start", 307, b_->httpUrl + "/a/target"}}, b_, "/a/target", ""},
      {{{"/a/start", 308, "../a/./target?q=1#frag"}}, a_, "/a/target?q=1", ""},
      {loop10, a_, "/a/start", ""},
      {loop11, a_, "/a/start", "stopped after 10 redirects"},
      {{{"/a/start", 302, "ftp://" + hostA + "/x"}},
       a_,
       "/x",
       "redirect to \"ftp://" + hostA + "/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.redirects.size()) + " redirects, first to " +
                 c.redirects[0].location);
    a_->reset();
    b_->reset();
    for (const auto& r : c.redirects) {
      // Every redirect answer carries the body "moved". A sink that saw any of it would fail the
      // body check below.
      a_->respond({{"route", r.route},
                   {"status", r.code},
                   {"headers", {{"Location", r.location}}},
                   {"body", "moved"}});
    }
    // The final answer is scripted under the path alone, since the route carries no query. For
    // "/a/target?q=1" that is "/a/target".
    std::string finalPath = c.finalRoute.substr(0, c.finalRoute.find('?'));
    c.lands->respond({{"route", finalPath}, {"status", 200}, {"body", "arrived"}});
    std::string url = a_->httpUrl + "/a/start";
    std::string body;
    auto res = downloadInto(url, body, std::chrono::seconds(10));
    // On any error the sink receives nothing, not even the redirects' bodies.
    EXPECT_EQ(body, c.error.empty() ? "arrived" : "");
    if (!c.error.empty()) {
      EXPECT_EQ(res.err.message(), "Get \"" + url + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value, 200);
    json reqs = c.lands->requests();
    ASSERT_FALSE(reqs.empty());
    // Downloads always arrive as GET, whatever redirect code led there.
    EXPECT_EQ(reqs.back()["method"], "GET");
    EXPECT_EQ(reqs.back()["path"], c.finalRoute);
  }
}

// Only 301, 302, 303, 307 and 308 with a Location that is not blank after trimming are followed.
// The case " /x " shows the surrounding spaces are trimmed. 300, 304, 305 and 306 are not
// followed.
TEST(HttpRedirect, WhichAnswersAreFollowed) {
  struct Case {
    int status;
    const char* location;
    bool followed;
  } cases[] = {
      {301, "/x", true},  {302, "x", true},   {303, "//h/x", true}, {307, " /x ", true},
      {308, "/x", true},  {302, "", false},   {302, " \t", false},  {300, "/x", false},
      {304, "/x", false}, {305, "/x", false}, {200, "/x", false},   {201, "/x", false},
      {404, "/x", false}, {306, "/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(followsRedirect(c.status, c.location), c.followed) << c.status << " " << c.location;
  }
}

// Only a clean decimal above maxBody counts as more: spaces around it and leading zeros are
// allowed. A maxBody of 0 never reports more. A length too large for 64 bits counts as more, while
// empty, non-numeric or negative text does not.
TEST(AnswerLimit, AnnouncedLengths) {
  struct Case {
    const char* contentLength;
    uint64_t maxBody;
    bool more;
  } cases[] = {
      {"1000", 1000, false},
      {"1001", 1000, true},
      {" 1001 ", 1000, true},
      {"0001001", 1000, true},
      {"999", 1000, false},
      {"5000", 0, false},
      {"99999999999999999999", 1000, true},
      {"", 1000, false},
      {"12x", 1000, false},
      {"-5", 1000, false},
      {"67108865", 64 << 20, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announcesMoreThan(c.contentLength, c.maxBody), c.more)
        << c.contentLength << " " << c.maxBody;
  }
}

// nextHop is checked on its own here, without the network, for the URL it resolves and the method,
// body and headers it carries forward.
TEST(HttpRedirect, NextHop) {
  // What the next hop sends after a redirect answer to `from`.
  const std::vector<HttpHeader> sent = {{"Authorization", "Bearer s"},
                                        {"Content-Type", "application/json"},
                                        {"content-length", "2"},
                                        {"X-Trace", "7"}};
  // A rewritten GET drops Content-Type and Content-Length, in any letter case, and keeps
  // everything else in order. Authorization stays even when the host changes, so origin-based
  // stripping is not done here.
  const std::vector<HttpHeader> asGet = {{"Authorization", "Bearer s"}, {"X-Trace", "7"}};
  const std::string downgrade = "redirect from https to http refused";
  struct Case {
    std::string method, from;
    int status;
    std::string location;
    std::string wantMethod, wantUrl;  // wantMethod "": refused with `wantUrl` as the text
  } cases[] = {
      {"POST", "https://p.example/a/b", 301, "c", "GET", "https://p.example/a/c"},
      {"POST", "https://p.example/a/b", 302, "/c?q#f", "GET", "https://p.example/c?q"},
      {"POST", "https://p.example/a/b", 303, "//q.example/c", "GET", "https://q.example/c"},
      {"POST", "https://p.example/a/b", 307, "../c", "POST", "https://p.example/c"},
      {"GET", "https://p.example/a/b", 303, "c", "GET", "https://p.example/a/c"},
      {"GET", "http://p.example/a", 302, "https://q.example/c", "GET", "https://q.example/c"},
      {"POST", "http://p.example/a", 308, "http://q.example/c", "POST", "http://q.example/c"},
      {"GET", "https://p.example/a", 302, "HTTPS://q.example/c", "GET", "HTTPS://q.example/c"},
      {"GET", "https://p.example/a", 301, "//q.example:80/c", "GET", "https://q.example:80/c"},
      // Never from https down to plain http, whatever the method or the target.
      {"POST", "https://p.example/a/b", 308, "http://p.example/c", "", downgrade},
      {"GET", "https://p.example/a", 302, "http://u:pw@q.example/c", "", downgrade},
      {"GET", "HTTPS://p.example/a", 307, "HtTp://p.example:443/a", "", downgrade},
      {"GET", "https://p.example/a", 303, "http://127.0.0.1/a", "", downgrade},
      {"POST", "https://p.example/a", 307, "file:///etc/passwd", "",
       "redirect to \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"GET", "http://p.example/a", 302, "http://p.example:99999/c", "",
       "redirect to \"http://p.example:99999/c\": invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.from + " " + std::to_string(c.status) + " " + c.location);
    // Only the POST carries a body, "{}", so the rewritten cases can be seen emptying it.
    Hop from{c.method, c.from, sent, c.method == "POST" ? "{}" : ""};
    auto next = nextHop(from, c.status, c.location);
    if (c.wantMethod.empty()) {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.err.message().substr(0, c.wantUrl.size()), c.wantUrl) << next.err.message();
      EXPECT_FALSE(contains(next.err.message(), "pw")) << next.err.message();
      continue;
    }
    ASSERT_TRUE(next.ok()) << next.err.message();
    EXPECT_EQ(next.value.method, c.wantMethod);
    EXPECT_EQ(next.value.url, c.wantUrl);
    bool rewritten = c.method == "POST" && c.wantMethod == "GET";
    EXPECT_EQ(next.value.body, rewritten ? "" : from.body);
    const auto& want = rewritten ? asGet : sent;
    // The headers are compared by position, so nextHop must keep their order as well as their set.
    ASSERT_EQ(next.value.headers.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(next.value.headers[i].name, want[i].name);
      EXPECT_EQ(next.value.headers[i].value, want[i].value);
    }
  }
}

using testing::ScopedEnv;

// Makes curl trust the CA in `pem` while it lives, as the Wine tests make the
// prefix trust the portal's CA.
class TrustedRoots {
 public:
  // While the object lives, SSL_CERT_FILE is set to `pem`. ScopedEnv restores the variable when
  // the object goes.
  explicit TrustedRoots(const std::string& pem) : env_("SSL_CERT_FILE", pem) {}

 private:
  ScopedEnv env_;
};

// Sends everything through the proxy at `url` while it lives, as libcurl reads
// the environment: http_proxy, https_proxy, and no no_proxy.
class ProxyFromEnvironment {
 public:
  // A nullopt value unsets the variable for the object's lifetime. Clearing no_proxy lifts the
  // suite's "*", and HTTPS_PROXY and NO_PROXY are cleared so the lowercase values alone decide.
  // libcurl does not read an uppercase HTTP_PROXY.
  explicit ProxyFromEnvironment(const std::string& url)
      : http_("http_proxy", url),
        https_("https_proxy", url),
        httpsUpper_("HTTPS_PROXY", std::nullopt),
        noProxy_("no_proxy", std::nullopt),
        noProxyUpper_("NO_PROXY", std::nullopt) {}

 private:
  ScopedEnv http_, https_, httpsUpper_, noProxy_, noProxyUpper_;
};

TEST_F(HttpTest, TheEnvironmentsProxyCarriesRequests) {
  // The host does not resolve: only the proxy can answer.
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  ProxyFromEnvironment env(proxy.url());
  HttpClient client;
  auto res = client.send({"GET", "http://portal.invalid/x", {}, ""});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, "proxied");
  // One connection shows the single request went through the proxy, with no direct attempt or
  // retry.
  EXPECT_EQ(proxy.connections(), 1);
}

// An http URL meets the 407 as the answer to the request itself; an https URL meets it as the
// answer to CONNECT. Both must give the same error text.
TEST_F(HttpTest, AProxyThatWantsCredentials) {
  // Its 407 answers a plain request, or the CONNECT of an https one; either way
  // the request fails with the reason, and its body reaches no one.
  RawServer proxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
      "Content-Length: 18\r\nConnection: close\r\n\r\ncredentials needed");
  ProxyFromEnvironment env(proxy.url());
  int tries = 0;
  // Two schemes times two callers give four attempts. `tries` counts them so that each one is seen
  // to open exactly one proxy connection.
  for (const std::string scheme : {"http", "https"}) {
    for (bool download : {false, true}) {
      const std::string url = scheme + "://portal.invalid/api/agent/checkin";
      SCOPED_TRACE((download ? "streamGet " : "send ") + url);
      std::string body;
      Error err;
      if (download) {
        err = downloadInto(url, body, std::chrono::seconds(10)).err;
      } else {
        HttpClient client;
        client.timeout = std::chrono::seconds(10);
        auto res = client.send({"POST", url, {{"Authorization", "Bearer s3cret"}}, "{}"});
        err = res.err;
        body = res.value.body;
      }
      EXPECT_EQ(err.message(),
                (download ? "Get \"" : "Post \"") + url + "\": proxy authentication required");
      // httpStatus 0 marks the proxy's 407 as not being the portal's status, so callers cannot
      // mistake it for an answer from the portal.
      EXPECT_EQ(err.httpStatus(), 0) << "not the portal's answer";
      EXPECT_EQ(body, "");
      EXPECT_EQ(proxy.connections(), ++tries);
    }
  }
}

// The refused case must record only the first request. The two followed cases must record both
// hops, the second over https.
TEST_F(HttpTest, NeverFromHttpsDownToHttp) {
  // One portal on both schemes, its CA trusted: an https answer that points to
  // plain http is not followed, by an API call or a download, and nothing goes
  // there; the way up from http to https is followed.
  Portal tls(true);
  // An https instance with no URL means the double did not start with TLS, and every case below
  // would fail for that reason alone.
  ASSERT_FALSE(tls.httpsUrl.empty());
  TrustedRoots roots(tls.caPem);
  struct Case {
    std::string start, target;
    bool followed;
  } cases[] = {
      {tls.httpsUrl, tls.httpUrl, false},
      {tls.httpsUrl, tls.httpsUrl, true},
      {tls.httpUrl, tls.httpsUrl, true},
  };
  for (bool download : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(download ? "streamGet " : "send ") + c.start + " -> " + c.target);
      tls.reset();
      tls.respond({{"route", "/a/start"},
                   {"status", 302},
                   {"headers", {{"Location", c.target + "/a/target?sig=x"}}}});
      tls.respond({{"route", "/a/target"}, {"status", 200}, {"body", "arrived"}});
      const std::string url = c.start + "/a/start";
      std::string body;
      Error err;
      if (download) {
        auto res = downloadInto(url, body, std::chrono::seconds(10));
        err = res.err;
      } else {
        HttpClient client;
        client.timeout = std::chrono::seconds(10);
        auto res = client.send({"POST", url, {{"Authorization", "Bearer s3cret"}}, "payload"});
        err = res.err;
        body = res.value.body;
      }
      const json reqs = tls.requests();
      if (c.followed) {
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(body, "arrived");
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1]["scheme"], "https");
        continue;
      }
      std::string label = (download ? "Get \"" : "Post \"") + url + "\": ";
      EXPECT_EQ(err.message(), label + "redirect from https to http refused");
      EXPECT_EQ(body, "");
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0]["path"], "/a/start");
    }
  }
}

// The connection drops after 300 of 1000 bytes. The request still counts as answered: status and
// the partial body come back, and the cut is reported in bodyError, which names the request.
TEST_F(HttpTest, BodyCutShortKeepsWhatArrived) {
  std::string body(1000, 'b');
  a_->respond({{"route", "/cut"}, {"status", 200}, {"body", body}, {"drop_after_bytes", 300}});
  HttpClient client;
  auto res = client.send({"GET", a_->httpUrl + "/cut", {}, ""});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.body, body.substr(0, 300));
  ASSERT_TRUE(res.value.bodyError);
  EXPECT_NE(res.value.bodyError.message().find("Get \"" + a_->httpUrl + "/cut\""),
            std::string::npos)
      << res.value.bodyError.message();
}

TEST_F(HttpTest, TimeoutBoundsASlowBody) {
  // 200 bytes that take 20 s or more to arrive, against 2 s allowed: one byte
  // every 0.1 s, or a stall of 20 s before the first half.
  struct Case {
    // 200 bytes one at a time every 0.1 s take 20 s; 100 bytes followed by a 20 s pause stall just
    // as long. Either way the 2 s limit ends the body early.
    int chunkSize;
    double chunkDelay;
  } cases[] = {{1, 0.1}, {100, 20}};
  std::string body(200, 't');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunkSize);
    a_->respond({{"route", "/slow"},
                 {"status", 200},
                 {"body", body},
                 {"chunk_size", c.chunkSize},
                 {"chunk_delay", c.chunkDelay}});
    HttpClient client;
    client.timeout = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    auto res = client.send({"GET", a_->httpUrl + "/slow", {}, ""});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.status, 200);
    ASSERT_TRUE(res.value.bodyError);
    EXPECT_NE(res.value.bodyError.message().find("Get \"" + a_->httpUrl + "/slow\""),
              std::string::npos);
    // What did arrive is a true prefix of the body, neither empty of meaning nor padded.
    EXPECT_LT(res.value.body.size(), body.size());
    EXPECT_EQ(res.value.body, body.substr(0, res.value.body.size()));
    // The 10 s bound leaves room above the 2 s limit yet stays well under the 20 s the body would
    // need.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Each failure must carry the method label and the URL, and mention its reason in any letter case.
TEST_F(HttpTest, ErrorsBeforeAnAnswer) {
  Portal tls(true);  // its certificate comes from a CA nobody trusts
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/agent/checkin";
  std::string hostA = a_->httpUrl.substr(std::string("http://").size());
  // A 4 s delay against the 1 s limit set for the "/late" case.
  a_->respond({{"route", "/late"}, {"status", 200}, {"body", "x"}, {"delay", 4}});
  struct Case {
    std::string method, url;
    int timeoutSec;
    std::string reason;  // found in the text, ignoring case
  } cases[] = {
      {"POST", refused, 0, "refused"},
      {"GET", tls.httpsUrl + "/x", 0, "certificate"},
      {"GET", a_->httpUrl + "/late", 1, "timeout"},
      {"GET", "ftp://" + hostA + "/x", 0, "scheme"},
      {"POST", "http://[::1/x", 0, "url"},
      {"GET", "http://localhost:99999/x", 0, "url"},
      {"POST", "https://bad host/x", 0, "url"},
      {"GET", "not a url", 0, "url"},
      {"GET", "", 0, "url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    HttpClient client;
    client.timeout = std::chrono::seconds(c.timeoutSec);
    auto res = client.send({c.method, c.url, {}, "body"});
    ASSERT_FALSE(res.ok());
    std::string msg = res.err.message();
    std::string want = (c.method == "GET" ? "Get \"" : "Post \"") + c.url + "\": ";
    EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
    std::string lower = msg;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.reason), std::string::npos) << msg;
  }
  // The ftp:// case went nowhere; only the late GET reached the portal.
  for (const auto& req : a_->requests()) EXPECT_EQ(req["path"], "/late");
}

// The origin lowercases scheme and host, adds the default port, drops everything up to the last
// "@", and keeps IPv6 brackets. An unsupported or missing scheme, an empty host, a bad port or an
// unclosed bracket gives "".
TEST(UrlOrigin, SchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Portal.Example.com/api/x?y", "https://portal.example.com:443"},
      {"HTTP://portal.example.com", "http://portal.example.com:80"},
      {"https://portal.example.com:443/", "https://portal.example.com:443"},
      {"https://portal.example.com:8443#f", "https://portal.example.com:8443"},
      {"https://user:pw@portal.example.com/p", "https://portal.example.com:443"},
      {"https://a@b@portal.example.com", "https://portal.example.com:443"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[::1]/x", "http://[::1]:80"},
      {"ftp://portal.example.com", ""},
      {"portal.example.com/x", ""},
      {"https://", ""},
      {"https://host:99999", ""},
      {"https://host:8a", ""},
      {"http://[::1/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlOrigin(c.url), c.origin) << c.url;
  EXPECT_TRUE(sameOrigin("https://h.example/a", "HTTPS://H.EXAMPLE:443/b"));
  EXPECT_FALSE(sameOrigin("https://h.example/a", "http://h.example/a"));
  EXPECT_FALSE(sameOrigin("https://h.example/a", "https://h.example:444/a"));
  // A host that only begins with the other's name is another origin.
  EXPECT_FALSE(sameOrigin("https://h.example.evil/a", "https://h.example/a"));
  // Two URLs that both fail to parse are never the same origin, so an empty origin cannot match
  // anything.
  EXPECT_FALSE(sameOrigin("", ""));
}

// Values containing CR, LF or NUL are refused with a "control character" error, under either
// header name, before any request is made. A tab and a 4000-character value pass unchanged.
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
    // Unlike Portal, PortalDouble is driven through its own control call and reset per case.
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
    // Two recorded requests when the value was sent, one per header name. None at all when it was
    // refused, which shows the check happens before connecting.
    ASSERT_EQ(reqs.size(), c.sent ? 2u : 0u);
    if (c.sent) {
      EXPECT_EQ(PortalDouble::header(reqs[0], "Authorization"), c.value);
      EXPECT_EQ(PortalDouble::header(reqs[1], "x-vercel-protection-bypass"), c.value);
      // PortalDouble::header reports a missing header as "<absent>", so this confirms no injected
      // header slipped through.
      for (const auto& req : reqs) EXPECT_EQ(PortalDouble::header(req, "X-Injected"), "<absent>");
    }
  }
}

// The server writes its answer one byte at a time every 200 ms. With about 200 header bytes the
// head alone would take some 40 s, so the 2 s limit must also cover a response whose headers are
// still arriving.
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

}  // namespace
}  // namespace gux
