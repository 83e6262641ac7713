// The stamp a portal appends to a downloaded copy of the agent: the JSON text of
// a StampConfig, its length (unsigned 32-bit little-endian) and "GUXCFG01".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wire.h"

namespace gux {

inline constexpr std::string_view kStampMagic = "GUXCFG01";
// The length field and the magic that end every stamp.
inline constexpr size_t kStampFrameSize = 4 + kStampMagic.size();

// What a stamp carries: the portal's base URL (required) and its bypass secret.
struct StampConfig {
  std::string Portal;
  std::string Bypass;
};

std::vector<wire::Field> fields(StampConfig& r);

// A stamp's JSON text for `cfg`, in the agent's JSON writing rules; an empty
// bypass is left out.
std::string stampJson(const StampConfig& cfg);
// The stamp for a JSON text: the text, its length and the magic.
std::string frameStamp(std::string_view json);
// The size of the stamp that ends `data` (JSON, length, magic), or 0 when the
// data ends without one. Only the framing is checked, not the JSON.
size_t stampSize(std::string_view data);

// The stamp at the very end of a file's contents, or nothing when the trailer
// is missing or invalid in any way (too short, wrong magic, zero or oversized
// length, JSON that does not decode, empty portal).
std::optional<StampConfig> parseStamp(std::string_view data);

// Whether a stamp may name `portal` under a build's list of allowed portals:
// entries separated by ';', each an origin ("https://portal.example.com",
// scheme, host and port compared, the host in any letter case) or a host
// suffix that matches where a label starts (".example.com" any host under
// example.com; "example.com" that host as well). An empty list allows any
// portal; a portal that is no absolute http(s) URL is allowed by no entry.
bool stampPortalAllowed(std::string_view portal, std::string_view allowed);

}  // namespace gux
