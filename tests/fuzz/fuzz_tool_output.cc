// The parsers of `sc` and `reg` output. The first line of the input is the
// value name or search needle, the rest the tool's output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jobs/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view name = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::string_view output = nl == std::string_view::npos ? input : input.substr(nl + 1);

  std::string state = gux::parseServiceState(output);
  if (state != "running" && state != "stopped" && state != "present") __builtin_trap();
  std::string binary = gux::parseServiceBinary(output);
  if (binary.size() > output.size()) __builtin_trap();
  std::string value = gux::parseRegValue(output, name);
  if (value.size() > output.size()) __builtin_trap();
  (void)gux::searchOutputHasNeedle(output, name);
  return 0;
}
