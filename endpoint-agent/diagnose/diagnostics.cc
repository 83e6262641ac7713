/*
 * Gathers the secrets of `dataDir` first, so the data directory's members and the bundle writer
 * scrub with the same list, then appends the caller's reports after the directory's members.
 */
#include "diagnose/diagnostics.h"

#include <ctime>

#include "base/host.h"

namespace gux {

Error writeDiagnostics(const std::string& outPath, const std::string& dataDir,
                       std::vector<BundleMember> fromCaller) {
  const std::string path =
      outPath.empty() ? defaultBundleName(hostName(), std::time(nullptr)) : outPath;
  const std::vector<std::string> secrets = secretsOf(dataDir);
  std::vector<BundleMember> members = dataDirMembers(dataDir, secrets);
  for (BundleMember& m : fromCaller) members.push_back(std::move(m));
  return writeBundle(path, std::move(members), secrets);
}

}  // namespace gux
