// Waiting for a killed process to be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"

namespace gux::testing {

// Whether the process is gone within ten seconds: no longer there, or ended
// and waiting only to be collected by whoever adopted it (a container's first
// process may never collect it).
inline bool goneSoon(uint32_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!processExists(pid) || !std::getline(stat, line)) return true;
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace gux::testing
