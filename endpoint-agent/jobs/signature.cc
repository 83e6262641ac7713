#include "jobs/signature.h"

#include "base/fileio.h"
#include "base/text.h"

namespace gux {
namespace {

Error refuse(std::string_view why) {
  return Error::make("signature: " + std::string(why));
}

}  // namespace

Error pinnedUpdateVerdict(const SignatureCheck& running, const SignatureCheck& offered) {
  if (!running.valid) return {};
  if (running.thumbprint.empty()) return refuse("the running build's certificate is unknown");
  if (!offered.valid) {
    return refuse("the new build is not validly signed" +
                  (offered.problem.empty() ? "" : " (" + offered.problem + ")"));
  }
  if (offered.thumbprint.empty()) return refuse("the new build's certificate is unknown");
  if (!equalFoldAscii(offered.thumbprint, running.thumbprint)) {
    return refuse("the new build is signed by another certificate (" + offered.thumbprint +
                  ", expected " + running.thumbprint + ")");
  }
  return {};
}

Error checkUpdateSignature(const std::string& exePath, std::string_view newBuild) {
  SignatureCheck running = checkSignature(exePath);
  if (!running.valid) return {};
  // The trust provider reads files, not memory.
  std::string path = joinPath(dirName(exePath), "gux-agent.check");
  if (Error err = writeFileAtomic(path, newBuild, kModePrivate)) return wrap("signature", err);
  SignatureCheck offered = checkSignature(path);
  ignoreError(removeFile(path), "the next check replaces it");
  return pinnedUpdateVerdict(running, offered);
}

}  // namespace gux
