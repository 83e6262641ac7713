// The LimaCharlie status file: JSON, or any bytes holding a sensor id.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jobs/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (gux::initDetectors(), true);
  (void)ready;
  (void)gux::extractLCID(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
