// A substring check for expectations on error texts and logs.
#pragma once

#include <string_view>

namespace gux::testing {

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace gux::testing
