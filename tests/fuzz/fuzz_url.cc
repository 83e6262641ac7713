// URL handling: the origin that decides where credentials may go.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view a = input.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::string origin = gux::urlOrigin(a);
  // An origin is itself an absolute URL of the same origin.
  if (!origin.empty() && gux::urlOrigin(origin) != origin) __builtin_trap();
  if (gux::sameOrigin(a, b) != gux::sameOrigin(b, a)) __builtin_trap();
  if (!origin.empty() && !gux::sameOrigin(a, a)) __builtin_trap();
  return 0;
}
