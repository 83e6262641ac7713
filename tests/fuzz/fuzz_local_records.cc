// The local records (config.json, state.json, tray.json, removal.json) as read
// from disk, and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/removal.h"
#include "base/wire.h"
#include "records/config.h"

namespace {

template <typename R>
void roundTrip(std::string_view text) {
  R record;
  if (gux::wire::decode(text, record)) return;
  std::string again = gux::wire::encodeIndented(gux::wire::toJson(record));
  R second;
  // What the agent wrote it must read back whole.
  if (gux::wire::decode(again, second)) __builtin_trap();
  if (gux::wire::encodeCompact(gux::wire::toJson(second)) !=
      gux::wire::encodeCompact(gux::wire::toJson(record))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<gux::Config>(text);
  roundTrip<gux::State>(text);
  roundTrip<gux::TrayState>(text);
  roundTrip<gux::RemovalPolicy>(text);
  return 0;
}
