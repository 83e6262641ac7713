// Base64 in the standard alphabet with "=" padding (RFC 4648).
#pragma once

#include <string>
#include <string_view>

namespace gux {

std::string base64Encode(std::string_view bytes);

}  // namespace gux
