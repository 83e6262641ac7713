// URL handling: the origin that decides where credentials may go, and the
// redirect target made absolute against the URL it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal/http.h"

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

  // Redirects resolve against an absolute URL without fragment, as the client has.
  if (origin.empty()) return 0;
  std::string base = gux::stripFragment(a);
  std::string target = gux::resolveReference(base, b);
  if (target.find('#') != std::string::npos) __builtin_trap();
  // A reference without scheme or authority stays with the origin it came from.
  bool relative = gux::urlScheme(b).empty() && b.substr(0, 2) != "//";
  if (relative && !gux::sameOrigin(target, base)) __builtin_trap();
  return 0;
}
