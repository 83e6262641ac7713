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

}  // namespace
}  // namespace gux
