#pragma once

namespace gux {

// The agent's version: sent to the portal, written for the tray, compared with update offers.
inline constexpr char kVersion[] = "0.1.11";

}  // namespace gux
