// The self-update's entry points for tests and test tools: the same steps as
// maybeSelfUpdate with the executable, the records and the signer pin given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jobs/update.h"
#include "portal/client.h"

namespace gux {

// maybeSelfUpdate for the executable at exePath with `signerPin`: the pending
// record is written in `dir` before the swap, and removed again when the swap
// fails.
Result<bool> selfUpdateRecorded(Client& client, const std::optional<UpdateInfo>& offer,
                                const std::string& exePath, const std::string& dir,
                                std::string_view signerPin);
// The download, checks and swap alone, with no records: updates of at most
// maxBytes for the executable at exePath, with `signerPin` as the pin (see
// pinnedUpdateVerdict).
Result<bool> selfUpdateAt(Client& client, const std::optional<UpdateInfo>& offer,
                          const std::string& exePath, std::string_view signerPin,
                          size_t maxBytes = kMaxUpdateBytes);

}  // namespace gux
