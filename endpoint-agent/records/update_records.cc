/*
 * Keeps the self-update state as two JSON records in the data directory and moves it between the
 * header's states. Each query re-reads its file on every call, so nothing is cached beyond the
 * directory path. Each transition either writes a record with an atomic replace or removes one,
 * discarding removal errors. rolledBack builds the rejected record from the pending one's version
 * and digest.
 */
#include "records/update_records.h"

#include "base/fileio.h"
#include "base/text.h"
#include "records/config.h"

namespace gux {

std::vector<wire::Field> fields(PendingUpdate& r) {
  return {wire::field("version", r.Version), wire::field("sha256", r.Sha256),
          wire::field("previousVersion", r.PreviousVersion),
          wire::field("rollingBack", r.RollingBack)};
}

std::vector<wire::Field> fields(RejectedUpdate& r) {
  return {wire::field("version", r.Version), wire::field("sha256", r.Sha256)};
}

namespace {

// Shared by pending and rejected: a file that cannot be read gives none rather than an error.
template <typename R>
std::optional<R> loadRecord(const std::string& path) {
  auto data = readFile(path);
  if (!data.ok()) return std::nullopt;
  R r;
  if (wire::decode(data.value, r)) return std::nullopt;
  return r;
}

template <typename R>
Error saveRecord(const std::string& path, R r) {
  // The file mode comes from the record's own file name, so each record keeps the mode chosen for
  // it.
  return writeFileAtomic(path, wire::encodeIndented(wire::toJson(r)), dataFileMode(baseName(path)));
}

}  // namespace

std::optional<PendingUpdate> UpdateRecords::pending() const {
  return loadRecord<PendingUpdate>(joinPath(dir_, kPendingUpdateFile));
}

std::optional<RejectedUpdate> UpdateRecords::rejected() const {
  return loadRecord<RejectedUpdate>(joinPath(dir_, kRejectedUpdateFile));
}

bool UpdateRecords::rollingBack() const {
  auto p = pending();
  return p && p->RollingBack;
}

bool UpdateRecords::rejects(std::string_view version, std::string_view sha256) const {
  auto r = rejected();
  // An empty recorded version refuses nothing. For example, a record of 1.4.0 with digest ABC
  // rejects (1.4.0, abc) but not (1.4.1, ABC).
  return r && !r->Version.empty() && version == r->Version && equalFoldAscii(sha256, r->Sha256);
}

Error UpdateRecords::recordSwap(const PendingUpdate& update) const {
  return saveRecord(joinPath(dir_, kPendingUpdateFile), update);
}

void UpdateRecords::swapFailed() const {
  ignoreError(removeFile(joinPath(dir_, kPendingUpdateFile)), "nothing was swapped in");
}

bool UpdateRecords::confirm(const std::string& runningExe) const {
  // Checked first, so a check-in during a roll-back leaves both the record and the old build in
  // place.
  if (rollingBack()) return false;
  ignoreError(removeFile(joinPath(dir_, kPendingUpdateFile)), "removed after the next check-in");
  if (!runningExe.empty()) {
    // Fails while the watcher still runs from the old file; the next check-in tries again.
    ignoreError(removeFile(joinPath(dirName(runningExe), kOldBuildFile)),
                "tried after every check-in");
  }
  return true;
}

Error UpdateRecords::beginRollBack(PendingUpdate& update) const {
  // Set on the caller's copy too, so what it holds matches the file.
  update.RollingBack = true;
  return saveRecord(joinPath(dir_, kPendingUpdateFile), update);
}

Error UpdateRecords::rolledBack(const PendingUpdate& update) const {
  Error err = saveRecord(joinPath(dir_, kRejectedUpdateFile),
                         RejectedUpdate{update.Version, update.Sha256});
  // Removed even when the rejected record failed to save, and that save's error is what this
  // returns.
  ignoreError(removeFile(joinPath(dir_, kPendingUpdateFile)), "the previous build runs again");
  return err;
}

void UpdateRecords::rollBackFailed() const {
  ignoreError(removeFile(joinPath(dir_, kPendingUpdateFile)), "a stale record only waits");
}

void UpdateRecords::superseded(const std::string& installedExe) const {
  ignoreError(removeFile(joinPath(dir_, kPendingUpdateFile)), "the next good check-in clears it");
  ignoreError(removeFile(joinPath(dirName(installedExe), kOldBuildFile)),
              "a tray still running it holds it");
}

}  // namespace gux
