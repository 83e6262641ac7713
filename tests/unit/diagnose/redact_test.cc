// Secrets replaced in free text and in records: by the known values in every
// form they are written in, by URL shape and by the names that carry them.
#include "diagnose/redact.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace gux {
namespace {

// libcurl's percent-encoding, every byte but the unreserved ones.
std::string curlEscaped(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), int(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

TEST(RedactText, SecretsUrlsAndNamedValuesAreReplacedTheRestKept) {
  const std::string token = "tok/en+1 x";
  const std::string bypass = "by<pass>&2";
  const std::vector<std::string> secrets = {token, bypass};
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain " + token + " and " + bypass + ".", "plain *** and ***."},
      {"encoded " + curlEscaped(token) + " end", "encoded *** end"},
      {"lower-case hex tok%2fen%2b1%20x", "lower-case hex ***"},
      {"form tok%2Fen%2B1+x", "form ***"},
      {"json {\"v\":\"by\\u003cpass\\u003e\\u0026"
       "2\"}",
       "json {\"v\":\"***\"}"},
      {"GET https://user:pw@portal.example.com/api/v1?device=1&sig=zz failed",
       "GET https://***@portal.example.com/api/v1?*** failed"},
      {"checkin: Post \"https://h.example/x?a=1#frag\": proxy authentication required",
       "checkin: Post \"https://h.example/x?***#***\": proxy authentication required"},
      {"HTTPS://u@H.example:8443", "HTTPS://***@H.example:8443"},
      {"args -token=abc123 -bypass=zz&next=1", "args -token=*** -bypass=***&next=1"},
      {"echo {\"Credential\": \"c-9\\\"x\", \"DeviceID\": \"dev-1\"}",
       "echo {\"Credential\": \"***\", \"DeviceID\": \"dev-1\"}"},
      {"token= empty stays", "token= empty stays"},
      // What is no secret stays as it was.
      {"enrolled as device dev-1 with https://portal.example.com/api",
       "enrolled as device dev-1 with https://portal.example.com/api"},
      {"data directory C:\\ProgramData\\GuxAgent, token rejected (401)",
       "data directory C:\\ProgramData\\GuxAgent, token rejected (401)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactText(c.text, secrets), c.want) << c.text;
}

TEST(RedactJson, SecretNamedMembersAreReplacedAtAnyDepth) {
  auto out = redactJson(R"({
    "Portal": "https://u:p@portal.example.com/?k=v",
    "Token": "tok-1", "bypass": "", "Credential": null,
    "nested": {"apiKey": 42, "list": ["tok-1 in text", {"client_secret": "s"}]},
    "IntervalSec": 60, "DeviceID": "dev-1"})",
                        {"tok-1"});
  ASSERT_TRUE(out.ok()) << out.err.message();
  auto j = nlohmann::json::parse(out.value);
  EXPECT_EQ(j["Portal"], "https://***@portal.example.com/?***");
  EXPECT_EQ(j["Token"], "***");
  EXPECT_EQ(j["bypass"], "") << "an empty secret shows as empty";
  EXPECT_TRUE(j["Credential"].is_null());
  EXPECT_EQ(j["nested"]["apiKey"], "***");
  EXPECT_EQ(j["nested"]["list"][0], "*** in text");
  EXPECT_EQ(j["nested"]["list"][1]["client_secret"], "***");
  EXPECT_EQ(j["IntervalSec"], 60);
  EXPECT_EQ(j["DeviceID"], "dev-1");

  for (const char* broken : {"", "{\"Token\": \"x\"", "Token=x", "{} {}"}) {
    EXPECT_FALSE(redactJson(broken, {}).ok()) << broken;
  }
}

TEST(RedactJson, SecretValuesAreTheNonEmptyStringsOfSecretNames) {
  auto values = secretValues(R"({"TOKEN": "t", "Bypass": "", "x": {"Credential": "c"},
                                 "items": [{"password": "p"}], "DeviceID": "d", "token2": 5})");
  EXPECT_EQ(values, (std::vector<std::string>{"t", "c", "p"}));
  EXPECT_TRUE(secretValues("not json \"Token\": \"t\"").empty());
}

TEST(RedactText, SecretNamesAreTheUsualOnes) {
  for (const char* name : {"token", "Token", "bypass", "x-vercel-protection-bypass", "Credential",
                           "client_secret", "PASSWORD", "api_key", "Authorization", "Cookie"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
  }
  for (const char* name :
       {"DeviceID", "IntervalSec", "Portal", "TrayVisible", "Version", "name", "sha256", ""}) {
    EXPECT_FALSE(isSecretName(name)) << name;
  }
}

}  // namespace
}  // namespace gux
