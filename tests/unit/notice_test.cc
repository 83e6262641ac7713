// The stamp trailer, the install flows, the notice chain, the card page, the
// icon container and the tray's reading of tray.json.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "bare_launch.h"
#include "card.h"
#include "dialog.h"
#include "ico.h"
#include "trailer.h"
#include "tray.h"
#include "tray_icon.h"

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

// Every outcome of the install flow, with what the user is told.
struct FlowWorld {
  std::optional<StampConfig> stamp;
  bool installed = false;
  bool elevated = false;
  Error elevateErr;
  Error installErr;
  std::vector<std::string> events;

  InstallFlowOps ops() {
    return {[this] { events.push_back("hide"); },
            [this] { return stamp; },
            [this] { return installed; },
            [this] { return elevated; },
            [this](const std::string& arg) {
              events.push_back("elevate " + arg);
              return elevateErr;
            },
            [this](const std::string& p, const std::string& t, const std::string& b) {
              events.push_back("install " + p + "|" + t + "|" + b);
              return installErr;
            },
            [this](const std::string& title, const std::string& msg) {
              events.push_back("notice " + title + ": " + msg);
            }};
  }
};

TEST(InstallFlow, Table) {
  const StampConfig cfg{"https://p", "sec"};
  const std::string already =
      "notice Gux Agent: The Gux agent is already installed on this machine.";
  const std::string success = "notice Gux Agent: Gux agent installed successfully.";
  struct Case {
    const char* name;
    bool installUI;
    std::optional<StampConfig> stamp;
    bool elevated;
    bool installed;
    Error elevateErr;
    Error installErr;
    std::vector<std::string> events;
  } cases[] = {
      {"bare, unstamped",
       false,
       std::nullopt,
       true,
       true,
       {},
       {},
       {"hide",
        "notice Gux Agent: Gux managed endpoint software.\n\nPlease install it using the "
        "installer provided by Gux."}},
      {"bare, installed", false, cfg, false, true, {}, {}, {"hide", already}},
      {"bare, not elevated", false, cfg, false, false, {}, {}, {"hide", "elevate __installui"}},
      {"bare, prompt refused",
       false,
       cfg,
       false,
       false,
       Error::make("The operation was canceled by the user."),
       {},
       {"hide", "elevate __installui",
        "notice Gux Agent: Could not request administrator rights.\n\nThe operation was canceled "
        "by the user."}},
      {"bare, elevated",
       false,
       cfg,
       true,
       false,
       {},
       {},
       {"hide", "install https://p||sec", success}},
      {"bare, elevated, install fails",
       false,
       cfg,
       true,
       false,
       {},
       Error::make("copy binary: x"),
       {"hide", "install https://p||sec", "notice Gux Agent: Install failed.\n\ncopy binary: x"}},
      {"__installui, unstamped",
       true,
       std::nullopt,
       false,
       false,
       {},
       {},
       {"hide", "notice Gux Agent: Install configuration is missing from this download."}},
      {"__installui, installed", true, cfg, false, true, {}, {}, {"hide", already}},
      {"__installui, elevation not checked",
       true,
       StampConfig{"https://p", ""},
       false,
       false,
       {},
       {},
       {"hide", "install https://p||", success}},
  };
  for (const auto& c : cases) {
    FlowWorld w;
    w.stamp = c.stamp;
    w.elevated = c.elevated;
    w.installed = c.installed;
    w.elevateErr = c.elevateErr;
    w.installErr = c.installErr;
    if (c.installUI) {
      runInstallUI(w.ops());
    } else {
      handleBareLaunch(w.ops());
    }
    EXPECT_EQ(w.events, c.events) << c.name;
  }
}

TEST(NoticeChain, StopsAtFirstShownAndEndsInOneBox) {
  enum Step { kFalse, kTrue, kThrow };
  struct Case {
    const char* name;
    Step card, native;
    bool boxThrows;
    std::string calls;
    bool escapes;
  } cases[] = {
      {"card shown", kTrue, kTrue, false, "C", false},
      {"no view: native window", kFalse, kTrue, false, "CN", false},
      {"native fails: one box", kFalse, kFalse, false, "CNB", false},
      {"native throws: one box", kFalse, kThrow, false, "CNB", false},
      {"card throws: one box", kThrow, kTrue, false, "CB", false},
      {"box throws: one more box, then the caller", kFalse, kFalse, true, "CNBB", true},
  };
  for (const auto& c : cases) {
    std::string calls;
    auto step = [&calls](char tag, Step s) {
      return [&calls, tag, s](const std::string& title, const std::string& msg) {
        EXPECT_EQ(title, "Gux Agent");
        EXPECT_EQ(msg, "m\n\nx");
        calls += tag;
        if (s == kThrow) throw std::runtime_error("broken");
        return s == kTrue;
      };
    };
    NoticeSteps steps{step('C', c.card), step('N', c.native),
                      [&](const std::string&, const std::string&) {
                        calls += 'B';
                        if (c.boxThrows) throw std::runtime_error("box");
                      }};
    bool escaped = false;
    try {
      runNoticeChain(steps, "Gux Agent", "m\n\nx");
    } catch (const std::runtime_error&) {
      escaped = true;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(escaped, c.escapes) << c.name;
  }
}

TEST(Card, EscapesTheMessageOnly) {
  EXPECT_EQ(htmlEscape(R"(<b>Tom & "Jerry's"</b>)"),
            "&lt;b&gt;Tom &amp; &#34;Jerry&#39;s&#34;&lt;/b&gt;");
  EXPECT_EQ(htmlEscape("line\nnext \xc3\xa9"), "line\nnext \xc3\xa9");
  const std::string page = cardHTML("Install failed.\n\n<script>alert(1)</script> & more");
  EXPECT_NE(page.find("Install failed.\n\n&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("alert(1)</"), std::string::npos);
}

TEST(Card, HeaderIconAndButton) {
  const std::string page = cardHTML("Some other title is never shown");
  // The header reads "Gux Agent" whatever the notice; the title is not an argument.
  EXPECT_NE(page.find(">Gux Agent</span>"), std::string::npos);
  EXPECT_EQ(page.find("<title"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex(R"re(src="data:image/x-icon;base64,([^"]*)")re")));
  const std::string b64 = m[1];
  const std::string_view icon = trayIcon();
  EXPECT_EQ(b64, base64Standard(icon));
  EXPECT_EQ(b64.size(), (icon.size() + 2) / 3 * 4);
  EXPECT_TRUE(std::regex_match(b64, std::regex("[A-Za-z0-9+/]*={0,2}")));
  EXPECT_NE(page.find(R"(alt="Gux")"), std::string::npos);

  // One button, calling the host function; no other script, nothing from outside.
  EXPECT_NE(page.find(R"html(<button autofocus onclick="guxClose()">OK</button>)html"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(std::regex_search(page, std::regex(R"re((src|href)="(https?:)?//)re")), false);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

TEST(Card, Base64Standard) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) EXPECT_EQ(base64Standard(c.in), c.out) << c.in;
  // A size divisible by three (like a 10,752-byte icon) has no padding.
  const std::string b = base64Standard(std::string(10752, '\x9c'));
  EXPECT_EQ(b.size(), 14336u);
  EXPECT_EQ(b.find('='), std::string::npos);
}

TEST(TrayIcon, FourPngImagesInOrder) {
  auto images = readIcoDirectory(trayIcon());
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 4u);
  const int sizes[] = {16, 24, 32, 48};
  size_t expectedOffset = 6 + 16 * 4;
  for (size_t i = 0; i < 4; ++i) {
    const IcoImage& im = (*images)[i];
    EXPECT_EQ(im.width, sizes[i]);
    EXPECT_EQ(im.height, sizes[i]);
    EXPECT_EQ(im.bitsPerPixel, 32);
    ASSERT_GT(im.bytes.size(), 33u);
    EXPECT_EQ(im.bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // IHDR: the PNG's own width and height, bit depth 8, colour type 6 (RGBA).
    EXPECT_EQ(static_cast<unsigned char>(im.bytes[19]), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(im.bytes[23]), sizes[i]);
    EXPECT_EQ(im.bytes[24], 8);
    EXPECT_EQ(im.bytes[25], 6);
    EXPECT_EQ(static_cast<size_t>(im.bytes.data() - trayIcon().data()), expectedOffset);
    expectedOffset += im.bytes.size();
  }
  EXPECT_EQ(expectedOffset, trayIcon().size());
}

TEST(TrayIcon, PickAndMalformedDirectories) {
  EXPECT_EQ(pickIcoImage(trayIcon(), 16)->width, 16);
  EXPECT_EQ(pickIcoImage(trayIcon(), 20)->width, 24);
  EXPECT_EQ(pickIcoImage(trayIcon(), 32)->width, 32);
  EXPECT_EQ(pickIcoImage(trayIcon(), 64)->width, 48);
  const std::string ico(trayIcon());
  std::string pastEnd = ico;
  pastEnd[6 + 16 * 3 + 15] = '\x7f';  // last image's offset beyond the file
  std::string cursor = ico;
  cursor[2] = 2;
  for (const std::string& bad : {std::string(), ico.substr(0, 40), pastEnd, cursor}) {
    EXPECT_FALSE(readIcoDirectory(bad).has_value());
  }
}

TEST(Tray, WhatTrayJsonAsks) {
  struct Case {
    const char* name;
    Result<TrayState> read;
    TrayAction action;
    std::string shown;
  } cases[] = {
      {"unreadable", Result<TrayState>(Error::make("open: missing")), TrayAction::kKeep, "0.1.11"},
      {"hidden", TrayState{false, "0.1.11"}, TrayAction::kQuit, "0.1.11"},
      {"hidden, other version", TrayState{false, "0.1.12"}, TrayAction::kQuit, "0.1.12"},
      {"visible, empty version", TrayState{true, ""}, TrayAction::kKeep, "0.1.11"},
      {"same version", TrayState{true, "0.1.11"}, TrayAction::kShow, "0.1.11"},
      {"newer", TrayState{true, "0.1.12"}, TrayAction::kRelaunch, "0.1.12"},
      {"older", TrayState{true, "0.1.9"}, TrayAction::kRelaunch, "0.1.9"},
      {"white space", TrayState{true, " 0.1.11"}, TrayAction::kRelaunch, " 0.1.11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trayActionFor(c.read), c.action) << c.name;
    EXPECT_EQ(displayedVersion(c.read), c.shown) << c.name;
  }
  EXPECT_EQ(trayTooltip("0.1.12"), "Gux Agent v0.1.12");
  const std::string title = trayVersionTitle("0.1.12");
  EXPECT_EQ(title, "Gux Agent  \xc2\xb7  v0.1.12");
  EXPECT_EQ(title.find("0.1.12"), 16u);
}

}  // namespace
}  // namespace gux
