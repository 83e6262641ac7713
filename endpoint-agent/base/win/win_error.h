// Windows error codes as error values (Windows builds only).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace gux {

// The system's text for a Win32 error code, without its trailing line break.
std::string windowsErrorText(uint32_t code);
// An error "what: <system text>" for a Win32 error code.
Error windowsError(const std::string& what, uint32_t code);

}  // namespace gux
