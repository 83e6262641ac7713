// Self-update: replacing the agent's own executable with a build the portal offers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "portal/client.h"
#include "records/config.h"

namespace gux {

// The largest update taken: it is held in memory whole.
inline constexpr size_t kMaxUpdateBytes = 64 << 20;

// A build swapped in that has not checked in yet (update-pending.json in the
// records directory): what a roll-back puts back, and what it then refuses.
struct PendingUpdate {
  std::string Version;          // the new build's, as offered
  std::string Sha256;           // the offer's digest, as offered
  std::string PreviousVersion;  // the build kept as gux-agent.old
  bool RollingBack = false;     // set by the watcher before it stops the service
};
// An offer this build was rolled back from (update-rejected.json).
struct RejectedUpdate {
  std::string Version;
  std::string Sha256;
};
std::vector<wire::Field> fields(PendingUpdate& r);
std::vector<wire::Field> fields(RejectedUpdate& r);

// The records in `dir`; none when missing or unreadable.
std::optional<PendingUpdate> loadPendingUpdate(const std::string& dir);
std::optional<RejectedUpdate> loadRejectedUpdate(const std::string& dir);
// Written private: they steer what the service runs.
Error savePendingUpdate(const std::string& dir, const PendingUpdate& p);
Error saveRejectedUpdate(const std::string& dir, const RejectedUpdate& r);

// Whether `offer` is the one rolled back from: the same version, and the same
// digest without regard to letter case. Another build of that version is
// taken.
bool isRejectedOffer(const UpdateInfo& offer, const std::optional<RejectedUpdate>& rejected);

// After a successful check-in: the running build works, so its pending record
// goes (unless a roll-back has begun) and the previous build with it
// (cleanupOld beside exePath). Cheap when there is nothing to do.
void confirmUpdate(const std::string& dir, const std::string& exePath);
// confirmUpdate for this executable.
void confirmUpdate(const std::string& dir);

// Applies the offer when it names another version and is not the one rolled
// back from (records in `dir`); true when the executable was replaced. The new
// build must pass the signer pin this agent was built with.
Result<bool> maybeSelfUpdate(Client& client, const std::optional<UpdateInfo>& offer,
                             const std::string& dir);
// maybeSelfUpdate for the executable at exePath with `signerPin`: the pending
// record is written before the swap, and removed again when the swap fails.
Result<bool> selfUpdateRecorded(Client& client, const std::optional<UpdateInfo>& offer,
                                const std::string& exePath, const std::string& dir,
                                std::string_view signerPin);
// maybeSelfUpdate for the executable at exePath, with `signerPin` as the pin
// (see pinnedUpdateVerdict) and updates of at most maxBytes.
Result<bool> selfUpdateAt(Client& client, const std::optional<UpdateInfo>& offer,
                          const std::string& exePath, std::string_view signerPin,
                          size_t maxBytes = kMaxUpdateBytes);

// Renames a file over another; renameFile, or a stand-in that fails on purpose.
using RenameFn = std::function<Error(const std::string& from, const std::string& to)>;

// Puts `bytes` in place of the executable at exePath, keeping the previous file
// as "gux-agent.old" beside it. On failure the running build stays at its path
// whenever the roll-back rename succeeds.
Error swapExecutable(const std::string& exePath, std::string_view bytes,
                     const RenameFn& rename = renameFile);

}  // namespace gux
