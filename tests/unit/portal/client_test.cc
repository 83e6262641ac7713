// The portal client: the answers it accepts and the texts of its errors.
#include "portal/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "portal/http.h"
#include "support/contains.h"
#include "support/portal_double.h"
#include "support/raw_server.h"

namespace gux {
namespace {

using gux::testing::closedPort;
using nlohmann::json;
using testing::contains;
using testing::PortalDouble;
using testing::RawServer;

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

TEST(SecretsInMessages, BrokenAnswersDoNotLeakTheirContent) {
  PortalDouble portal;
  portal.respond("enroll", 200, R"({"deviceId":"d","credential":"CRED_SECRET")");
  Client client;
  client.Portal = portal.url();
  auto r = client.Enroll("tok", {});
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(contains(r.err.message(), "SECRET")) << r.err.message();
}

TEST(SecretsInMessages, UrlsAreShownWithoutUserInformationQueryOrFragment) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:pw@portal.example.com/api", "https://***@portal.example.com/api"},
      {"https://a@b@portal.example.com", "https://***@portal.example.com"},
      {"http://pw@[::1]:8080/x?y=@z", "http://***@[::1]:8080/x"},
      {"https://portal.example.com/p?q=a@b", "https://portal.example.com/p"},
      {"https://portal.example.com", "https://portal.example.com"},
      {"https://cdn.example/agent.exe?sig=SECRET&exp=1#part", "https://cdn.example/agent.exe"},
      {"https://cdn.example:8443?token=SECRET", "https://cdn.example:8443"},
      {"https://cdn.example#SECRET", "https://cdn.example"},
      {"HTTPS://u:p@cdn.example/a/b.exe#x?y", "HTTPS://***@cdn.example/a/b.exe"},
      {"ftp://u:p@host/file?x", "ftp://***@host/file"},
      {"/relative/path?sig=SECRET", "/relative/path"},
      {"x?u=https://u:SECRET@h/", "x"},
      {"not a url @ all", "not a url @ all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;

  // Every transport error names the request with the URL as shown.
  Client client;
  client.Portal = "http://agent:PASSWORD@127.0.0.1:" + std::to_string(closedPort());
  auto r = client.Checkin("cred", "0.1.11", "online");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(contains(r.err.message(), "PASSWORD")) << r.err.message();
  EXPECT_TRUE(contains(r.err.message(), "http://***@127.0.0.1:")) << r.err.message();
  auto d = client.GetBytes(client.Portal + "/files/x", 0);
  ASSERT_TRUE(d.err);
  EXPECT_FALSE(contains(d.err.message(), "PASSWORD")) << d.err.message();
}

TEST(SecretsInMessages, AFailedDownloadDoesNotShowItsSignedQuery) {
  // Signed download links carry their token in the query: no failure quotes it,
  // whether an answer came (404) or none did.
  PortalDouble portal;
  const std::string query = "?sig=SECRET&exp=99#frag-SECRET";
  const std::string missing = portal.url() + "/files/none.exe";
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closedPort()) + "/agent.exe";
  Client client;
  auto notFound = client.GetBytes(missing + query, 0);
  EXPECT_EQ(notFound.err.message(), "GET " + missing + " -> 404");
  auto noAnswer = client.GetBytes(nobody + query, 0);
  auto streamed = streamGet(
      nobody + query, [](std::string_view) { return Error(); }, std::chrono::seconds(5));
  for (const Error& err : {notFound.err, noAnswer.err, streamed.err}) {
    ASSERT_TRUE(err);
    EXPECT_FALSE(contains(err.message(), "SECRET")) << err.message();
  }
  EXPECT_TRUE(contains(noAnswer.err.message(), "Get \"" + nobody + "\": "))
      << noAnswer.err.message();
  EXPECT_TRUE(contains(streamed.err.message(), "Get \"" + nobody + "\": "))
      << streamed.err.message();
}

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
  auto d = client.GetBytes(portal.url() + "/files/big", 2 * kMaxApiAnswer);
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.size(), kMaxApiAnswer + 100);
}

TEST(AnswerSize, DownloadsAreCappedByTheirCaller) {
  // The cap holds whether the answer announces its length or not; an announced
  // length above it is refused before any of the body is read (here the body
  // never comes, which a read would report as a cut answer).
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  auto withLength = [&](size_t announced, size_t sent) {
    return ok + "Content-Length: " + std::to_string(announced) + "\r\n\r\n" +
           std::string(sent, 'b');
  };
  struct Case {
    const char* what;
    std::string raw;
    size_t limit;
    std::string error;  // "" when the body comes back whole
  } cases[] = {
      {"length at the limit", withLength(1000, 1000), 1000, ""},
      {"length above the limit, no body sent", withLength(1001, 0), 1000, "larger than 1000 bytes"},
      {"update limit, 1 byte more announced", withLength((64 << 20) + 1, 0), 64 << 20,
       "larger than 64 MiB"},
      {"no length, grows past the limit", ok + "Connection: close\r\n\r\n" + std::string(1500, 'b'),
       1000, "larger than 1000 bytes"},
      {"chunked, grows past the limit",
       chunked + "3e8\r\n" + std::string(1000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n", 1000,
       "larger than 1000 bytes"},
      {"chunked, at the limit", chunked + "3e8\r\n" + std::string(1000, 'b') + "\r\n0\r\n\r\n",
       1000, ""},
      {"no limit", withLength(5000, 5000), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server(c.raw);
    Client client;
    client.hc.timeout = std::chrono::seconds(20);
    const std::string url = server.url() + "/files/agent.exe";
    auto r = client.GetBytes(url + "?sig=x", c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.size(), c.limit ? c.limit : 5000);
      continue;
    }
    EXPECT_EQ(r.err.message(), "GET " + url + ": " + c.error);
  }
  EXPECT_EQ(sizeText(64 << 20), "64 MiB");
  EXPECT_EQ(sizeText((64 << 20) + 1), "67108865 bytes");
  EXPECT_EQ(sizeText(0), "0 bytes");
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

TEST(Client, ErrorTextsAndUnauthorized) {
  PortalDouble portal;
  Client c;
  c.Portal = portal.url();
  portal.respond("checkin", 401, "{\"error\":\"unauthorized\"}");
  auto r = c.Checkin("nope", "0.1.11", "online");
  EXPECT_EQ(r.err.message(), "/api/agent/checkin -> 401: {\"error\":\"unauthorized\"}");
  EXPECT_TRUE(isUnauthorized(r.err));
  EXPECT_TRUE(isUnauthorized(wrap("checkin", r.err)));
  // The status decides, not the text: an answer body that quotes "-> 401" is
  // no refused credential (which would throw the enrollment away).
  portal.respond("checkin", 403, "forbidden");
  EXPECT_FALSE(isUnauthorized(c.Checkin("x", "0.1.11", "online").err));
  portal.respond("checkin", 502, "upstream /api/agent/checkin -> 401");
  auto relayed = c.Checkin("x", "0.1.11", "online");
  EXPECT_EQ(relayed.err.httpStatus(), 502);
  EXPECT_FALSE(isUnauthorized(relayed.err));
  EXPECT_FALSE(isUnauthorized(Error::make("/api/agent/checkin -> 401: text only")));

  auto missing = c.GetBytes(portal.url() + "/files/none.exe", 0);
  EXPECT_EQ(missing.err.message(), "GET " + portal.url() + "/files/none.exe -> 404");
  EXPECT_EQ(missing.err.httpStatus(), 404);
  c.Bypass = "b";
  portal.control("files", {{"path", "/files/a.exe"}, {"data_b64", "TVqQ"}});
  auto got = c.GetBytes(portal.url() + "/files/a.exe", 0);
  EXPECT_EQ(got.value, "MZ\x90");
  json dl = portal.requests("download");
  EXPECT_EQ(PortalDouble::header(dl.back(), "x-vercel-protection-bypass"), "b");
  EXPECT_EQ(PortalDouble::header(dl.back(), "Authorization"), "<absent>");

  // Vendor list: absent, empty, filled.
  Error e1 = c.PostResult("c", "1", "failed", wire::Document{{"error", "x"}}, std::nullopt);
  Error e2 = c.PostResult("c", "2", "succeeded", wire::Document::object(), std::vector<VendorID>{});
  Error e3 = c.PostResult("c", "3", "succeeded", wire::Document::object(),
                          std::vector<VendorID>{{"limacharlie", "id-1"}});
  EXPECT_FALSE(e1 || e2 || e3);
  json res = portal.requests("result");
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["body"], "{\"result\":{\"error\":\"x\"},\"status\":\"failed\"}\n");
  EXPECT_EQ(res[1]["body"], "{\"result\":{},\"status\":\"succeeded\",\"vendor_ids\":[]}\n");
  EXPECT_EQ(res[2]["body"],
            "{\"result\":{},\"status\":\"succeeded\",\"vendor_ids\":[{\"vendor\":\"limacharlie\","
            "\"vendor_device_id\":\"id-1\"}]}\n");
}

TEST(Client, EscapePathSegment) {
  EXPECT_EQ(escapePathSegment("job-1_a.b~"), "job-1_a.b~");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
}

}  // namespace
}  // namespace gux
