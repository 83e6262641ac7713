// The notice card in a real browser: Debian's chromium, headless, renders
// cardHTML at the card's page size (the screenshot is kept as
// build/native/artifacts/card-460x250.png), its OK button calls guxClose(),
// and the page fetches nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fileio.h"
#include "base/process.h"
#include "desktop/card.h"

namespace gux {
namespace {

namespace fs = std::filesystem;

const std::string kLongMessage =
    "Install failed.\n\ninstall: create service: <GuxAgent> & \"friends\" can't be created "
    "because the service manager said no. This line is long enough to wrap several times in the "
    "card's body so that the bottom is cut off rather than scrolled; more words follow here, and "
    "more, and still more, until the card has no room left at all for them.";

struct BrowserRun {
  std::string dom;                        // the document after its scripts ran
  std::vector<std::string> pageRequests;  // URLs the page itself asked the network for
  fs::path screenshot;
};

fs::path artifacts() {
  fs::path dir = fs::path(GUX_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  return dir;
}

// Requests made for the page carry its origin ("null" for a file); the
// browser's own background requests say "not an origin".
std::vector<std::string> pageRequestsIn(const std::string& netlog) {
  std::vector<std::string> urls;
  auto log = nlohmann::json::parse(netlog, nullptr, false);
  if (log.is_discarded() || !log.contains("events")) return {"(unreadable net log)"};
  for (const auto& e : log["events"]) {
    if (!e.contains("params") || !e["params"].is_object()) continue;
    const auto& p = e["params"];
    if (p.contains("url") && p.contains("initiator") && p["initiator"] != "not an origin") {
      urls.push_back(p["url"].get<std::string>());
    }
  }
  return urls;
}

// chromium, headless, at the card's page size, in a profile of its own.
BrowserRun renderInChromium(const std::string& name, const std::string& html) {
  const fs::path dir = artifacts();
  const fs::path page = dir / (name + ".html");
  const fs::path profile = dir / (name + "-profile");
  const fs::path netlog = dir / (name + "-netlog.json");
  BrowserRun run;
  run.screenshot = dir / (name + "-460x250.png");
  std::ofstream(page, std::ios::binary) << html;
  fs::remove_all(profile);
  fs::remove(run.screenshot);
  auto r =
      runProgram("timeout", {"120", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                             "--disable-quic", "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                             "--user-data-dir=" + profile.string(), "--window-size=460,250",
                             "--screenshot=" + run.screenshot.string(), "--dump-dom",
                             "--log-net-log=" + netlog.string(), "file://" + page.string()});
  fs::remove_all(profile);
  EXPECT_TRUE(r.ok()) << r.err.message();
  run.dom = r.value;
  run.pageRequests = pageRequestsIn(readFile(netlog.string()).value);
  return run;
}

// The card with a stand-in for the host function that counts its calls, and
// the page's own OK button pressed once.
std::string cardWithClickProbe(const std::string& message) {
  std::string html = cardHTML(message);
  const std::string probe =
      "<script>var calls=[];window.guxClose=function(){calls.push(arguments.length);"
      "document.body.setAttribute('data-close-calls',calls.join(','))};"
      "document.querySelector('button').click()</script></body>";
  html.replace(html.find("</body>"), 7, probe);
  return html;
}

uint32_t pngDimension(const std::string& png, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
  return v;
}

TEST(CardBrowser, ControlPageRequestIsSeen) {
  // Shows that a page's fetch does reach the net log as a page request.
  BrowserRun run = renderInChromium(
      "control", "<html><body><img src=\"http://127.0.0.1:9/probe.png\"></body></html>");
  EXPECT_EQ(run.pageRequests, std::vector<std::string>{"http://127.0.0.1:9/probe.png"});
}

TEST(CardBrowser, RendersClosesAndFetchesNothing) {
  BrowserRun run = renderInChromium("card", cardWithClickProbe(kLongMessage));
  auto png = readFile(run.screenshot.string());
  ASSERT_GT(png.value.size(), 24u) << run.screenshot;
  EXPECT_EQ(pngDimension(png.value, 16), 460u);
  EXPECT_EQ(pngDimension(png.value, 20), 250u);
  // One click, one call, no arguments.
  EXPECT_NE(run.dom.find("data-close-calls=\"0\""), std::string::npos) << run.dom;
  // Markup in the message stays text.
  EXPECT_NE(run.dom.find("&lt;GuxAgent&gt; &amp; \"friends\""), std::string::npos);
  EXPECT_EQ(run.pageRequests, std::vector<std::string>{});
}

}  // namespace
}  // namespace gux
