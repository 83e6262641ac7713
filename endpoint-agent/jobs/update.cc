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

Result<bool> maybeSelfUpdate(Client& client, const std::optional<UpdateInfo>& offer) {
  if (!offer || offer->Version.empty() || offer->URL.empty() || offer->Version == kVersion) {
    return false;
  }
  auto exe = executablePath();
  if (!exe.ok()) return exe.err;
  return selfUpdateAt(client, offer, exe.value, kUpdateSignerSha256);
}

Result<bool> selfUpdateAt(Client& client, const std::optional<UpdateInfo>& offer,
                          const std::string& exePath, std::string_view signerPin, size_t maxBytes) {
  if (!offer || offer->Version.empty() || offer->URL.empty() || offer->Version == kVersion) {
    return false;
  }
  auto bytes = client.GetBytes(offer->URL, maxBytes);
  if (!bytes.ok()) return wrap("download", bytes.err);
  std::string got = sha256Hex(bytes.value);
  if (offer->Sha256.empty() || !equalFoldAscii(offer->Sha256, got)) {
    return Error::make("hash mismatch: expected " + offer->Sha256 + " got " + got);
  }
  // Only builds from the pinned signer, or from the running build's own.
  if (Error err = checkUpdateSignature(exePath, bytes.value, signerPin)) return err;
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
