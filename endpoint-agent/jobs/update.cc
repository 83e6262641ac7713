/*
 * Downloads a build the portal offers, checks its SHA-256 digest and signature, and puts it in
 * place of the running executable. maybeSelfUpdate finds the running executable and hands the
 * built-in signer pin to selfUpdateRecorded, which also keeps update records in dir. selfUpdateAt
 * runs the same fetch and swap without records. Every entry point first drops offers that nothing
 * should come of, and fetchVerified returns bytes only after both checks pass.
 */
#include "jobs/update.h"

#include "base/fileio.h"
#include "base/host.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/version.h"
#include "jobs/signature.h"
#include "jobs/signer_pin.h"
#include "jobs/update_test_helper.h"
#include "records/config.h"
#include "records/update_records.h"

namespace gux {

namespace {

// An absent offer, one missing its version or URL, or one naming the running kVersion means there
// is nothing to do.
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
  // An offer with an empty digest is refused as a mismatch, so an unhashed download is never
  // swapped in. The comparison ignores ASCII case, so uppercase hex from the portal still matches.
  if (offer.Sha256.empty() || !equalFoldAscii(offer.Sha256, got)) {
    return Error::make("hash mismatch: expected " + offer.Sha256 + " got " + got);
  }
  // Only builds from the pinned signer, or from the running build's own.
  if (Error err = checkUpdateSignature(exePath, bytes.value, signerPin)) return err;
  return std::move(bytes.value);
}

}  // namespace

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
  const UpdateRecords records(dir);
  // An offer the records reject is skipped before anything is downloaded.
  if (nothingOffered(offer) || records.rejects(offer->Version, offer->Sha256)) return false;
  auto bytes = fetchVerified(client, *offer, exePath, signerPin, kMaxUpdateBytes);
  if (!bytes.ok()) return bytes.err;
  // The pending update is recorded before the swap, with the running version as the one to return
  // to. If recording fails, nothing is replaced.
  if (Error err = records.recordSwap(PendingUpdate{offer->Version, offer->Sha256, kVersion})) {
    return wrap("record", err);
  }
  if (Error err = swapExecutable(exePath, bytes.value)) {
    // The pending record is dropped again, because the executable was not replaced.
    records.swapFailed();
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
  // The new build is written in full beside the executable first, so a failed write leaves the
  // running file untouched.
  if (Error err = writeFileAtomic(newPath, bytes, dataFileMode(kNewBuildFile))) return err;
  ignoreError(removeFile(oldPath), "a leftover old build only makes the rename below fail");
  // The running file is moved aside before the new one takes its name. If this fails, the written
  // new build is deleted.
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
