// The doctor's checks of the way to the portal, judged from what the probe saw.
#pragma once

#include <cstdint>
#include <vector>

#include "diagnose/check.h"
#include "portal/probe.h"

namespace gux {

// Certificates closer to expiry than this are a warning.
inline constexpr int64_t kCertificateWarnSeconds = int64_t(14) * 24 * 3600;
// A clock further than this from the portal's is a warning.
inline constexpr int64_t kClockWarnSeconds = 5 * 60;

// One check per step, in order: "proxy", "name resolution", "connection",
// "tls", "certificate", "portal answer", "clock". A step after a failed one
// is not repeated as a failure of its own: it says it was not reached (WARN).
std::vector<Check> networkChecks(const PortalPathFacts& facts);

}  // namespace gux
