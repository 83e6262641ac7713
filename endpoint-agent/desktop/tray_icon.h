// The product icon: one ICO file with 16, 24, 32 and 48 pixel PNG images,
// built into the executable from assets/gux-agent.ico.
#pragma once

#include <string_view>

namespace gux {

// The whole ICO file.
std::string_view trayIcon();

}  // namespace gux
