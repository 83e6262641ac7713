// The life of a self-update, kept as records in the data directory. One owner
// for the whole of it: the update records the new build before it swaps it in,
// a good check-in confirms it, the roll-back watcher rolls it back, and the
// offer rolled back from is then refused. Every change goes through one of the
// named transitions below; nothing else reads or writes these files.
//
//   (none) --recordSwap--> pending --confirm--> (none, previous build removed)
//                            |  \--swapFailed--> (none)
//                     beginRollBack
//                            v
//                    pending, rolling back --rolledBack--> rejected
//                                          \--rollBackFailed--> (none)
//   an installer's upgrade: superseded --> (none, previous build removed)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wire.h"

namespace gux {

// A build swapped in that has not checked in yet (update-pending.json): what a
// roll-back puts back, and what it then refuses.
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

class UpdateRecords {
 public:
  // The records in `dir`, the data directory (or the console's state folder).
  explicit UpdateRecords(std::string dir) : dir_(std::move(dir)) {}

  // What is recorded; none when missing or unreadable.
  std::optional<PendingUpdate> pending() const;
  std::optional<RejectedUpdate> rejected() const;
  // A roll-back has begun: the new build no longer confirms, and a Stop of
  // the service does not bring it back on the build being removed.
  bool rollingBack() const;
  // Whether an offer is the one rolled back from: the same version, and the
  // same digest without regard to letter case. Another build of that version
  // is taken.
  bool rejects(std::string_view version, std::string_view sha256) const;

  // Before the swap: a build swapped in without it could never be rolled
  // back. Written private, as it steers what the service runs.
  [[nodiscard]] Error recordSwap(const PendingUpdate& update) const;
  // The swap failed: nothing was swapped in.
  void swapFailed() const;
  // A good check-in of the build at `runningExe`: its pending record goes, and
  // the previous build beside it with it, unless a roll-back has begun (the
  // watcher decides then). False when a roll-back keeps the record.
  bool confirm(const std::string& runningExe) const;
  // The watcher's limit passed: marks the record, before the service stops.
  [[nodiscard]] Error beginRollBack(PendingUpdate& update) const;
  // The previous build is back: its offer is refused from now on.
  [[nodiscard]] Error rolledBack(const PendingUpdate& update) const;
  // The previous build could not be put back: the new build runs on, and the
  // next offer starts over.
  void rollBackFailed() const;
  // An installer replaced the build at `installedExe`: no roll-back wants the
  // old one back, and a watcher still waiting finds nothing pending.
  void superseded(const std::string& installedExe) const;

 private:
  std::string dir_;
};

}  // namespace gux
