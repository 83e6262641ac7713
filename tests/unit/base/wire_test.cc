// JSON as the agent writes and reads it.
#include "base/wire.h"

#include <gtest/gtest.h>

#include "portal/client.h"
#include "records/config.h"

namespace gux {
namespace {

TEST(WireEncode, EscapesOrderAndForms) {
  wire::OrderedJson rec = wire::OrderedJson::object();
  rec["zeta"] = "<a href=\"x\">&</a>";
  rec["alpha"] = "line\xe2\x80\xa8sep\xe2\x80\xa9 bad\xff";
  rec["map"] = wire::Document{{"b", 1}, {"a", 2}};
  rec["none"] = nullptr;
  rec["empty"] = wire::OrderedJson::array();
  EXPECT_EQ(wire::encodeBody(rec),
            "{\"zeta\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"alpha\":\"line\\u2028sep\\u2029 bad\xef\xbf\xbd\","
            "\"map\":{\"a\":2,\"b\":1},\"none\":null,\"empty\":[]}\n");
  EXPECT_EQ(wire::encodeIndented(wire::toJson(State{"dev-1", "c", 30})),
            "{\n  \"deviceId\": \"dev-1\",\n  \"credential\": \"c\",\n  \"intervalSec\": 30\n}");
  EXPECT_EQ(wire::encodeCompact(wire::toJson(TrayState{true, "0.1.11"})),
            "{\"trayVisible\":true,\"version\":\"0.1.11\"}");
}

TEST(WireDecode, CheckinResponseShapes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int64_t interval;
    bool tray;
    size_t jobs;
    bool update;
  } cases[] = {
      {"empty object", "{}", true, 0, false, 0, false},
      {"nulls", R"({"jobs":null,"update":null,"config":null,"checkinIntervalSec":null})", true, 0,
       false, 0, false},
      {"letter case and unknown keys",
       R"({"CHECKININTERVALSEC":30,"Config":{"TRAYvisible":true},"extra":[1,{"x":2}]})", true, 30,
       true, 0, false},
      {"update offer", R"({"update":{"version":"0.1.12","sha256":"ab","url":"u"}})", true, 0, false,
       0, true},
      {"wrong type keeps the others",
       R"({"checkinIntervalSec":"30","config":{"trayVisible":true}})", false, 0, true, 0, false},
      {"float interval", R"({"checkinIntervalSec":30.0})", false, 0, false, 0, false},
      {"beyond int64", R"({"checkinIntervalSec":9223372036854775808})", false, 0, false, 0, false},
      {"int64 max", R"({"checkinIntervalSec":9223372036854775807})", true, INT64_MAX, false, 0,
       false},
      {"negative", R"({"checkinIntervalSec":-5})", true, -5, false, 0, false},
      {"jobs", R"({"jobs":[{"id":"1","action":"collect"},null,{"id":"2"}]})", true, 0, false, 3,
       false},
      {"not an object", "[1,2]", false, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    CheckinResp r;
    Error err = wire::decode(c.text, r);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    EXPECT_EQ(r.CheckinIntervalSec, c.interval) << c.name;
    EXPECT_EQ(r.Config.TrayVisible, c.tray) << c.name;
    EXPECT_EQ(r.Jobs.size(), c.jobs) << c.name;
    EXPECT_EQ(r.Update.has_value(), c.update) << c.name;
  }
}

TEST(WireDecode, InvalidTextFillsNothing) {
  State st;
  Error err = wire::decode(R"({"deviceId":"d","credential":"c",)", st);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("invalid JSON"), std::string::npos) << err.message();
  EXPECT_EQ(st.DeviceID, "");
  EXPECT_TRUE(wire::decode("{} {}", st));  // two values are not one
}

TEST(WireDecode, PayloadKeptAsExactText) {
  CheckinResp r;
  ASSERT_FALSE(wire::decode(
      R"({"jobs":[{"id":"a","payload": { "x" : [1, 2],  "s":"}\"]" } },{"id":"b","payload":null},{"id":"c"}]})",
      r));
  ASSERT_EQ(r.Jobs.size(), 3u);
  EXPECT_EQ(r.Jobs[0].Payload, R"({ "x" : [1, 2],  "s":"}\"]" })");
  EXPECT_EQ(r.Jobs[1].Payload, "null");
  EXPECT_EQ(r.Jobs[2].Payload, "");
}

TEST(WireDecode, DeepNestingInUnknownMemberIsSkipped) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  State st;
  // Deeper than the parser allows or not, it must fail or pass without crashing.
  Error err = wire::decode(R"({"deviceId":"d","junk":)" + deep + "}", st);
  if (err.ok()) {
    EXPECT_EQ(st.DeviceID, "d");
  }
}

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

}  // namespace
}  // namespace gux
