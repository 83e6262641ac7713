/*
 * Pure text helpers behind the portal path probe: the probe's request URL built from a portal
 * base, the proxy a system proxy list names for a scheme, a host matched against a WinHTTP-style
 * bypass list, and an IMF-fixdate Date header turned into seconds since 1970. None of them touches
 * the network; unusable input gives "", false or nullopt.
 */
#include "portal/probe.h"

#include <array>
#include <charconv>
#include <chrono>

#include "base/text.h"
#include "base/url.h"

namespace gux {
namespace {

// Digits only: no sign, no space.
std::optional<int> number(std::string_view digits) {
  // Parsing into an unsigned rejects a leading '-' or '+', and the 0x7fffffff check keeps the
  // conversion to int in range.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x7fffffff) return std::nullopt;
  return int(value);
}

}  // namespace

std::string probeUrl(const std::string& portalBase) {
  std::string_view base = portalBase;
  std::string scheme = urlScheme(base);
  std::string out;
  // Only a scheme followed by "://" has an authority to reduce; without one the whole base is kept
  // as a path.
  if (!scheme.empty() && base.substr(scheme.size(), 3) == "://") {
    size_t start = scheme.size() + 3;
    // The min turns npos (no path, query or fragment) into the end of the base.
    size_t end = std::min(base.find_first_of("/?#", start), base.size());
    out = std::string(base.substr(0, start)) + std::string(urlAuthority(base.substr(0, end)));
    base = base.substr(end);
  }
  out += base.substr(0, base.find_first_of("?#"));
  return trimRight(out, '/') + "/api/agent/checkin";
}

std::string proxyForScheme(std::string_view list, std::string_view scheme) {
  std::string any;
  while (!list.empty()) {
    size_t sep = list.find_first_of("; ");
    std::string_view entry = trimSpace(list.substr(0, sep));
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    if (entry.empty()) continue;
    // "scheme=host:port" names the scheme it serves; a bare entry serves all.
    if (size_t eq = entry.find('='); eq != std::string_view::npos) {
      if (equalFoldAscii(entry.substr(0, eq), scheme)) {
        return std::string(urlAuthority(entry.substr(eq + 1)));
      }
      continue;
    }
    // A bare entry is only a fallback: a matching per-scheme entry later in the list still wins,
    // so "p:80;https=s:443" gives "s:443" for https.
    if (any.empty()) any = std::string(urlAuthority(entry));
  }
  return any;
}

namespace {

bool globMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  // '*' tries every suffix of the text, the empty one included; other characters must match one by
  // one, case ignored.
  if (pattern.front() == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (globMatch(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  return !text.empty() && equalFoldAscii(text.substr(0, 1), pattern.substr(0, 1)) &&
         globMatch(text.substr(1), pattern.substr(1));
}

}  // namespace

bool proxyBypassed(std::string_view host, std::string_view bypassList) {
  while (!bypassList.empty()) {
    size_t sep = bypassList.find_first_of("; ");
    std::string_view entry = trimSpace(bypassList.substr(0, sep));
    bypassList = sep == std::string_view::npos ? std::string_view() : bypassList.substr(sep + 1);
    if (entry.empty()) continue;
    if (entry == "<local>" ? host.find('.') == std::string_view::npos : globMatch(host, entry)) {
      return true;
    }
  }
  return false;
}

std::optional<int64_t> parseHttpDate(std::string_view value) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  value = trimSpace(value);
  // A fixed 29-character layout: day at 5, month at 8, year at 12, hour at 17, minute at 20,
  // second at 23; the weekday is not checked.
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (value.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  auto day = number(value.substr(5, 2));
  auto year = number(value.substr(12, 4));
  auto hour = number(value.substr(17, 2));
  auto minute = number(value.substr(20, 2));
  auto second = number(value.substr(23, 2));
  bool separators = value[7] == ' ' && value[11] == ' ' && value[16] == ' ' && value[19] == ':' &&
                    value[22] == ':';
  // A month of 0 means no name matched; a second of 60 is accepted.
  if (!month || !day || !year || !hour || !minute || !second || !separators || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                      std::chrono::day(unsigned(*day))};
  // ok() rejects days the month lacks, such as 31 Feb.
  if (!date.ok()) return std::nullopt;
  // The example header gives day 9075 since 1970, 784080000 s, plus 31777 s, which is 784111777.
  return int64_t(sys_days(date).time_since_epoch() / seconds(1)) + *hour * 3600 + *minute * 60 +
         *second;
}

}  // namespace gux
