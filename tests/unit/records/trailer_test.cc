// The stamp trailer at the end of a downloaded copy.
#include "records/trailer.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// exe bytes + json + length + magic, as a portal writes it.
std::string stamped(const std::string& exe, const std::string& json) {
  return exe + json + le32(static_cast<uint32_t>(json.size())) + "GUXCFG01";
}

TEST(Stamp, TrailerRules) {
  const std::string exe = "MZ\x90\x00 pretend executable";
  const std::string json = R"({"portal":"https://p.example","bypass":"s3"})";
  const std::string good = stamped(exe, json);
  struct Case {
    const char* name;
    std::string data;
    bool found;
    std::string portal;
    std::string bypass;
  } cases[] = {
      {"plain stamp", good, true, "https://p.example", "s3"},
      {"11 bytes", std::string(good.end() - 11, good.end()), false, "", ""},
      {"12 bytes, length 0", le32(0) + "GUXCFG01", false, "", ""},
      {"lower-case magic", exe + json + le32(json.size()) + "guxcfg01", false, "", ""},
      {"one letter other case", exe + json + le32(json.size()) + "GUXCFg01", false, "", ""},
      {"last byte differs", exe + json + le32(json.size()) + "GUXCFG02", false, "", ""},
      {"first magic byte differs", exe + json + le32(json.size()) + "HUXCFG01", false, "", ""},
      {"length 0 after JSON", exe + json + le32(0) + "GUXCFG01", false, "", ""},
      {"length one too large", json + le32(json.size() + 1) + "GUXCFG01", false, "", ""},
      {"length huge", json + le32(0xffffffff) + "GUXCFG01", false, "", ""},
      {"JSON from the first byte", json + le32(json.size()) + "GUXCFG01", true, "https://p.example",
       "s3"},
      {"bad JSON", stamped(exe, R"({"portal":"https://p.example")"), false, "", ""},
      {"not an object", stamped(exe, R"(["https://p.example"])"), false, "", ""},
      {"portal of wrong type", stamped(exe, R"({"portal":7})"), false, "", ""},
      {"empty portal", stamped(exe, R"({"portal":"","bypass":"x"})"), false, "", ""},
      {"missing portal", stamped(exe, R"({"bypass":"x"})"), false, "", ""},
      {"other-case key, extras, no bypass",
       stamped(exe, R"({"PORTAL":"https://q.example/","x":[1]})"), true, "https://q.example/", ""},
      {"two trailers: the last wins", stamped(good, R"({"portal":"https://second"})"), true,
       "https://second", ""},
      {"JSON cut short by the length", exe + json + le32(json.size() - 1) + "GUXCFG01", false, "",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = parseStamp(c.data);
    EXPECT_EQ(cfg.has_value(), c.found) << c.name;
    if (cfg && c.found) {
      EXPECT_EQ(cfg->Portal, c.portal) << c.name;
      EXPECT_EQ(cfg->Bypass, c.bypass) << c.name;
    }
  }
}

TEST(StampFraming, SizeOfTheStampAtTheEnd) {
  std::string exe(64, 'x');
  struct Case {
    std::string name;
    std::string file;
    size_t size;
  } cases[] = {
      {"stamped", exe + "{}" + le32(2) + "GUXCFG01", 14},
      {"eleven bytes", std::string("\x01\0\0\0GUXCFG0", 11), 0},
      {"magic in other case", exe + "{}" + le32(2) + "guxcfg01", 0},
      {"zero length", exe + "{}" + le32(0) + "GUXCFG01", 0},
      {"length past the start", "{}" + le32(3) + "GUXCFG01", 0},
      {"JSON from the first byte", "{}" + le32(2) + "GUXCFG01", 14},
      {"no trailer", exe, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stampSize(c.file), c.size) << c.name;
}

TEST(StampPortals, WhichPortalsAStampMayName) {
  const std::string list = "https://portal.example.com; .tenants.example.net;corp.example.org";
  struct Case {
    std::string portal;
    std::string allowed;
    bool ok;
  } cases[] = {
      // No list: any portal.
      {"https://anywhere.example", "", true},
      {"https://anywhere.example", " ; ;", true},
      // Origins: scheme, host in any case, port (the default written or not).
      {"https://portal.example.com", list, true},
      {"https://PORTAL.Example.COM/", list, true},
      {"https://portal.example.com:443/api", list, true},
      {"HTTPS://portal.example.com", list, true},
      {"https://user@portal.example.com/", list, true},
      {"http://portal.example.com", list, false},
      {"https://portal.example.com:8443", list, false},
      {"https://portal.example.com.evil.example", list, false},
      {"https://evil.example/portal.example.com", list, false},
      {"https://portal.example.com@evil.example", list, false},
      {"https://evil.example\\@portal.example.com", list, false},
      // A suffix with a leading dot: names under it, not the name itself.
      {"https://a.tenants.example.net", list, true},
      {"https://x.y.Tenants.Example.net:8443", list, true},
      {"https://tenants.example.net", list, false},
      {"https://eviltenants.example.net", list, false},
      // A suffix without one: the name itself and names under it.
      {"https://corp.example.org", list, true},
      {"https://eu.corp.example.org/", list, true},
      {"https://evilcorp.example.org", list, false},
      {"https://corp.example.org.evil", list, false},
      // Not an absolute http(s) URL: no entry matches.
      {"portal.example.com", list, false},
      {"ftp://portal.example.com", list, false},
      {"", list, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stampPortalAllowed(c.portal, c.allowed), c.ok) << c.portal << " | " << c.allowed;
  }
}

}  // namespace
}  // namespace gux
