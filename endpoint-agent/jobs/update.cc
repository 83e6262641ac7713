#include "jobs/update.h"

#include "base/fileio.h"
#include "base/host.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/version.h"
#include "jobs/signature.h"
#include "jobs/signer_pin.h"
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
  return writeFileAtomic(path, wire::encodeIndented(wire::toJson(r)), kModePrivate);
}

bool nothingOffered(const std::optional<UpdateInfo>& offer) {
  return !offer || offer->Version.empty() || offer->URL.empty() || offer->Version == kVersion;
}

// The offered build's bytes once its digest and signature have passed.
Result<std::string> fetchVerified(Client& client, const UpdateInfo& offer,
                                  const std::string& exePath, std::string_view signerPin,
                                  size_t maxBytes) {
  auto bytes = client.GetBytes(offer.URL, maxBytes);
  if (!bytes.ok()) return wrap("download", bytes.err);
  std::string got = sha256Hex(bytes.value);
  if (offer.Sha256.empty() || !equalFoldAscii(offer.Sha256, got)) {
    return Error::make("hash mismatch: expected " + offer.Sha256 + " got " + got);
  }
  // Only builds from the pinned signer, or from the running build's own.
  if (Error err = checkUpdateSignature(exePath, bytes.value, signerPin)) return err;
  return std::move(bytes.value);
}

// Removes the pending record unless a roll-back has begun; true when removed
// or there was none.
bool clearPending(const std::string& dir) {
  // Once a roll-back has begun, the watcher decides.
  if (auto pending = loadRecord<PendingUpdate>(joinPath(dir, kPendingUpdateFile));
      pending && pending->RollingBack) {
    return false;
  }
  ignoreError(removeFile(joinPath(dir, kPendingUpdateFile)), "removed after the next check-in");
  return true;
}

}  // namespace

std::optional<PendingUpdate> loadPendingUpdate(const std::string& dir) {
  return loadRecord<PendingUpdate>(joinPath(dir, kPendingUpdateFile));
}

std::optional<RejectedUpdate> loadRejectedUpdate(const std::string& dir) {
  return loadRecord<RejectedUpdate>(joinPath(dir, kRejectedUpdateFile));
}

Error savePendingUpdate(const std::string& dir, const PendingUpdate& p) {
  return saveRecord(joinPath(dir, kPendingUpdateFile), p);
}

Error saveRejectedUpdate(const std::string& dir, const RejectedUpdate& r) {
  return saveRecord(joinPath(dir, kRejectedUpdateFile), r);
}

bool isRejectedOffer(const UpdateInfo& offer, const std::optional<RejectedUpdate>& rejected) {
  return rejected && !rejected->Version.empty() && offer.Version == rejected->Version &&
         equalFoldAscii(offer.Sha256, rejected->Sha256);
}

void confirmUpdate(const std::string& dir, const std::string& exePath) {
  if (!clearPending(dir)) return;
  // Fails while the watcher still runs from the old file; the next check-in tries again.
  ignoreError(removeFile(joinPath(dirName(exePath), kOldBuildFile)), "tried after every check-in");
}

void confirmUpdate(const std::string& dir) {
  if (clearPending(dir)) cleanupOld();
}

Result<bool> maybeSelfUpdate(Client& client, const std::optional<UpdateInfo>& offer,
                             const std::string& dir) {
  if (nothingOffered(offer)) return false;
  auto exe = executablePath();
  if (!exe.ok()) return exe.err;
  return selfUpdateRecorded(client, offer, exe.value, dir, kUpdateSignerSha256);
}

Result<bool> selfUpdateRecorded(Client& client, const std::optional<UpdateInfo>& offer,
                                const std::string& exePath, const std::string& dir,
                                std::string_view signerPin) {
  if (nothingOffered(offer) || isRejectedOffer(*offer, loadRejectedUpdate(dir))) return false;
  auto bytes = fetchVerified(client, *offer, exePath, signerPin, kMaxUpdateBytes);
  if (!bytes.ok()) return bytes.err;
  // Before the swap: a build swapped in without it could never be rolled back.
  if (Error err = savePendingUpdate(dir, PendingUpdate{offer->Version, offer->Sha256, kVersion})) {
    return wrap("record", err);
  }
  if (Error err = swapExecutable(exePath, bytes.value)) {
    ignoreError(removeFile(joinPath(dir, kPendingUpdateFile)), "nothing was swapped in");
    return wrap("swap", err);
  }
  return true;
}

Result<bool> selfUpdateAt(Client& client, const std::optional<UpdateInfo>& offer,
                          const std::string& exePath, std::string_view signerPin, size_t maxBytes) {
  if (nothingOffered(offer)) return false;
  auto bytes = fetchVerified(client, *offer, exePath, signerPin, maxBytes);
  if (!bytes.ok()) return bytes.err;
  if (Error err = swapExecutable(exePath, bytes.value)) return wrap("swap", err);
  return true;
}

Error swapExecutable(const std::string& exePath, std::string_view bytes, const RenameFn& rename) {
  const std::string dir = dirName(exePath);
  const std::string newPath = joinPath(dir, kNewBuildFile);
  const std::string oldPath = joinPath(dir, kOldBuildFile);
  if (Error err = writeFileAtomic(newPath, bytes, kModeProgram)) return err;
  ignoreError(removeFile(oldPath), "a leftover old build only makes the rename below fail");
  if (Error err = rename(exePath, oldPath)) {
    ignoreError(removeFile(newPath), "the next offer writes it again");
    return err;
  }
  if (Error err = rename(newPath, exePath)) {
    // Roll back; the new file stays.
    ignoreError(rename(oldPath, exePath), "the swap's own failure is the one to report");
    return err;
  }
  return {};
}

}  // namespace gux
