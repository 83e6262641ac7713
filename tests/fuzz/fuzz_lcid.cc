// The LimaCharlie status file: JSON, or any bytes holding a sensor id. Every
// input also checks the agent's sensor-id matcher against std::regex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "jobs/detect.h"

namespace {

// The breadth-first std::regex matcher (a libstdc++ option): the default one
// recurses once per character and overflows the stack on long digit runs.
std::string_view regexLCID(std::string_view s) {
  static const std::regex pattern(
      R"([0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9]+\.[0-9]+)",
      std::regex::ECMAScript | std::regex_constants::__polynomial);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(s.begin(), s.end(), m, pattern)) return {};
  return s.substr(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)));
}

// Where `match` starts in `content`, or -1 for no match.
ptrdiff_t offsetIn(std::string_view content, std::string_view match) {
  return match.empty() ? -1 : match.data() - content.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  (void)gux::extractLCID(content);
  std::string_view got = gux::findLCID(content);
  std::string_view want = regexLCID(content);
  ptrdiff_t gotAt = offsetIn(content, got);
  ptrdiff_t wantAt = offsetIn(content, want);
  if (gotAt != wantAt || got.size() != want.size()) {
    std::fprintf(stderr, "findLCID: %zu bytes at %td; std::regex: %zu bytes at %td\n", got.size(),
                 gotAt, want.size(), wantAt);
    std::abort();
  }
  return 0;
}
