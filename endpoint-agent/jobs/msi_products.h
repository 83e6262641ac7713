// Windows Installer products: which are installed, and which a name selects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux {

struct MsiProduct {
  std::string code;  // the product code, "{...}"
  std::string name;  // its ProductName
};

// Every product installed per machine or per user, for any user, as the
// Windows Installer API lists it: no consistency check, no self-repair, as
// WMI's Win32_Product would start. The POSIX stand-in has none.
Result<std::vector<MsiProduct>> installedMsiProducts();

// Whether a product name begins with `start`, letters compared without regard
// to case, every other character as itself: what WQL's
// Name LIKE '<start>%' matches once %, _ and [ in `start` are escaped.
bool msiNameMatches(std::string_view name, std::string_view start);

// The codes of the products whose name begins with `start`, in the order
// listed, each code once (a product may be listed in several contexts).
std::vector<std::string> matchingProductCodes(const std::vector<MsiProduct>& products,
                                              std::string_view start);

}  // namespace gux
