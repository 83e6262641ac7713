/*
 * Decides whether a self-update's build may replace the running agent. checkUpdateSignature writes
 * the offered bytes to a file beside the executable, has checkSignature judge it (and the running
 * executable when unpinned), removes the file, then lets pinnedUpdateVerdict compare the offered
 * signer's thumbprint with the pin or the running build's.
 */
#include "jobs/signature.h"

#include <cctype>

#include "base/fileio.h"
#include "base/text.h"
#include "jobs/signer_pin.h"

namespace gux {
namespace {

Error refuse(std::string_view why) {
  return Error::make("signature: " + std::string(why));
}

// Only lowercase hex passes, so it is applied after normalizeThumbprint has lowered the pin.
bool isSha256Hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Empty, or 64 hex digits in either case, colons between them allowed.
constexpr bool isPinSetting(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;
    digits += hex ? 1 : 0;
  }
  // Colons are not counted, so 64 digits split by colons pass; an empty setting also passes and
  // means unpinned.
  return s.empty() || digits == 64;
}

// A pin that is no digest would refuse every update: such a build stops here.
static_assert(isPinSetting(kUpdateSignerSha256),
              "GUX_UPDATE_SIGNER_SHA256 must be empty or the hex SHA-256 of a certificate");

}  // namespace

std::string normalizeThumbprint(std::string_view digest) {
  std::string out;
  for (char c : digest) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Error pinnedUpdateVerdict(std::string_view signerPin, const SignatureCheck& running,
                          const SignatureCheck& offered) {
  std::string expected;
  if (!signerPin.empty()) {
    expected = normalizeThumbprint(signerPin);
    // normalizeThumbprint only drops colons and lowers case, so a pin with spaces or other
    // characters fails here.
    if (!isSha256Hex(expected)) return refuse("the signer pin is not a SHA-256 digest");
  } else {
    // Unpinned and the running build is unsigned: any offered build is accepted.
    if (!running.valid) return {};
    if (running.thumbprint.empty()) return refuse("the running build's certificate is unknown");
    expected = running.thumbprint;
  }
  if (!offered.valid) {
    return refuse("the new build is not validly signed" +
                  (offered.problem.empty() ? "" : " (" + offered.problem + ")"));
  }
  if (offered.thumbprint.empty()) return refuse("the new build's certificate is unknown");
  if (!equalFoldAscii(offered.thumbprint, expected)) {
    return refuse("the new build is signed by another certificate (" + offered.thumbprint +
                  ", expected " + expected + ")");
  }
  return {};
}

Error checkUpdateSignature(const std::string& exePath, std::string_view newBuild,
                           std::string_view signerPin) {
  SignatureCheck running;
  if (signerPin.empty()) {
    running = checkSignature(exePath);
    // Unsigned and unpinned accepts anything, so the offered build is not even written out.
    if (!running.valid) return {};
  }
  // The trust provider reads files, not memory.
  std::string path = joinPath(dirName(exePath), "gux-agent.check");
  if (Error err = writeFileAtomic(path, newBuild, kModePrivate)) return wrap("signature", err);
  SignatureCheck offered = checkSignature(path);
  ignoreError(removeFile(path), "the next check replaces it");
  return pinnedUpdateVerdict(signerPin, running, offered);
}

}  // namespace gux
