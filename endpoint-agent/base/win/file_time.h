// FILETIME, the system's count of 100 ns ticks since 1601, as the agent uses it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace gux {

// The ticks of a FILETIME as one number.
inline uint64_t fileTimeTicks(const FILETIME& t) {
  return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Seconds since 1970 (UTC) of a FILETIME.
inline int64_t unixTimeOf(const FILETIME& t) {
  constexpr int64_t kTicksTo1970 = 116444736000000000;
  return (int64_t(fileTimeTicks(t)) - kTicksTo1970) / 10000000;
}

}  // namespace gux
