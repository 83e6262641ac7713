// Authenticode signatures of the agent's own builds, and the rule that pins a
// self-update to the certificate that signed the running build.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// What the system's trust provider says about one file's signature.
struct SignatureCheck {
  bool valid = false;      // signed, and the signature and its chain are trusted
  std::string thumbprint;  // SHA-256 of the signing (leaf) certificate, lowercase hex
  std::string problem;     // why it is not valid, for the log
};

// Verifies a file's embedded Authenticode signature without any user interface
// and without fetching revocation data. Outside Windows no file is ever valid,
// so a build there behaves as an unsigned one.
SignatureCheck checkSignature(const std::string& path);

// A certificate digest as thumbprints are written: lowercase hex, colons
// (as some tools print digests) dropped.
std::string normalizeThumbprint(std::string_view digest);

// Whether a new build may replace the running one. With a signer pin, the new
// build must be validly signed by that certificate, whatever the running
// build's own check says: a check that fails on this host must not open the
// door to any build. Without one, an unsigned running build takes any build
// (its digest has been checked already) and a validly signed one takes only a
// build validly signed by the same certificate. The refusal reads
// "signature: ...".
Error pinnedUpdateVerdict(std::string_view signerPin, const SignatureCheck& running,
                          const SignatureCheck& offered);

// The checkSignature calls the verdict needs (the running executable's only
// without a pin; the new build's bytes held briefly in a file beside the
// executable), then pinnedUpdateVerdict.
Error checkUpdateSignature(const std::string& exePath, std::string_view newBuild,
                           std::string_view signerPin);

}  // namespace gux
