// The portal's enrollment and check-in answers, decoded and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portal/client.h"
#include "base/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  gux::EnrollResp enroll;
  (void)gux::wire::decode(text, enroll);
  (void)gux::wire::encodeCompact(gux::wire::toJson(enroll));

  gux::CheckinResp checkin;
  if (!gux::wire::decode(text, checkin)) {
    // A decoded answer must survive being written and read again.
    std::string again = gux::wire::encodeIndented(gux::wire::toJson(checkin));
    gux::CheckinResp second;
    if (gux::wire::decode(again, second)) __builtin_trap();
  } else {
    (void)gux::wire::encodeCompact(gux::wire::toJson(checkin));
  }
  for (const gux::Job& job : checkin.Jobs) (void)gux::escapePathSegment(job.ID);
  return 0;
}
