/*
 * Builds, finds and reads the configuration trailer appended to an agent executable, and decides
 * whether a stamped portal is acceptable under a build's allow-list. A stamp is framed as JSON
 * text, a 4-byte little-endian length and the magic. stampSize checks only that framing, from the
 * end of the data; parseStamp then decodes the JSON and requires a portal. stampPortalAllowed
 * splits the list on ';' and matches each entry either as a whole origin or as a host suffix.
 */
#include "records/trailer.h"

#include <cctype>
#include <cstdint>

#include "base/fileio.h"
#include "base/text.h"
#include "base/url.h"

namespace gux {

std::vector<wire::Field> fields(StampConfig& r) {
  return {wire::field("portal", r.Portal), wire::field("bypass", r.Bypass)};
}

namespace {

constexpr size_t kLengthSize = 4;

uint32_t readLittleEndian32(std::string_view bytes) {
  uint32_t n = 0;
  // bytes[0] ends up least significant: 01 02 00 00 reads as 0x0201, 513.
  for (size_t i = kLengthSize; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

std::string littleEndian32(uint32_t n) {
  std::string bytes(kLengthSize, '\0');
  for (size_t i = 0; i < kLengthSize; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

std::string stampJson(const StampConfig& cfg) {
  wire::OrderedJson j = wire::OrderedJson::object();
  j["portal"] = cfg.Portal;
  // An empty bypass adds no member, so the stamp carries only the portal.
  if (!cfg.Bypass.empty()) j["bypass"] = cfg.Bypass;
  return wire::encodeCompact(j);
}

std::string frameStamp(std::string_view json) {
  return std::string(json) + littleEndian32(static_cast<uint32_t>(json.size())) +
         std::string(kStampMagic);
}

size_t stampSize(std::string_view data) {
  if (data.size() < kStampFrameSize) return 0;
  if (data.substr(data.size() - kStampMagic.size()) != kStampMagic) return 0;
  const size_t body = data.size() - kStampFrameSize;
  const uint32_t n = readLittleEndian32(data.substr(body, kLengthSize));
  // Zero rejects an empty body; n > body rejects a length reaching before the data's start. A
  // 20-byte JSON gives 20 + 12 = 32.
  if (n == 0 || n > body) return 0;
  return n + kStampFrameSize;
}

std::optional<StampConfig> parseStamp(std::string_view data) {
  const size_t size = stampSize(data);
  if (size == 0) return std::nullopt;
  StampConfig cfg;
  // decode returns an error value, true on failure.
  if (wire::decode(data.substr(data.size() - size, size - kStampFrameSize), cfg)) {
    return std::nullopt;
  }
  if (cfg.Portal.empty()) return std::nullopt;
  return cfg;
}

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an origin as urlOrigin writes it ("https://a.example:443" -> "a.example").
std::string_view originHost(std::string_view origin) {
  // Relies on the origin holding "://" and ending with ":port", as urlOrigin writes it.
  size_t start = origin.find("://") + 3;
  return origin.substr(start, origin.rfind(':') - start);
}

// ".example.com" matches names under example.com; "example.com" that name too.
bool hostHasSuffix(std::string_view host, std::string_view suffix) {
  // "badexample.com" ends with "example.com" but the byte before is 'b', not '.', so it does not
  // match; ".example.com" never matches "example.com" itself, since the host must be longer.
  if (suffix.empty() || suffix == ".") return false;
  if (suffix.front() != '.') {
    if (host == suffix) return true;
    return host.size() > suffix.size() && host.ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
  }
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

bool stampPortalAllowed(std::string_view portal, std::string_view allowed) {
  // listed records whether any entry was non-empty, so a list of only separators and spaces allows
  // any portal.
  bool listed = false, matched = false;
  // A backslash splits URLs differently from one parser to the next: which
  // host it names is not certain.
  const std::string origin =
      portal.find('\\') == std::string_view::npos ? urlOrigin(portal) : std::string();
  while (!allowed.empty()) {
    size_t semi = allowed.find(';');
    std::string_view entry = trimSpace(allowed.substr(0, semi));
    allowed = semi == std::string_view::npos ? std::string_view() : allowed.substr(semi + 1);
    if (entry.empty()) continue;
    listed = true;
    // An empty origin (backslash, or no absolute URL) matches no entry, yet each entry still
    // counts as listed, so a non-empty list refuses it.
    if (origin.empty()) continue;
    if (entry.find("://") != std::string_view::npos) {
      matched = matched || origin == urlOrigin(entry);
    } else {
      matched = matched || hostHasSuffix(originHost(origin), lowerCase(entry));
    }
  }
  return !listed || matched;
}

}  // namespace gux
