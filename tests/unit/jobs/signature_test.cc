// The pinning rule for self-updates: which pairs of signature verdicts let a
// new build replace the running one.
#include "jobs/signature.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

// Each row goes through pinnedUpdateVerdict, and the message is compared with an empty text
// standing for no error. Without a pin, an unsigned running build accepts anything, while a signed
// one needs a valid signature with its own thumbprint. With a pin, the running build's verdict is
// ignored and the offered build must be validly signed by the pinned thumbprint.
TEST(PinnedUpdate, VerdictTable) {
  // upperA differs from a only in letter case, so the "other letter case" row shows that
  // thumbprints are compared after case folding.
  const std::string a(64, 'a'), b(64, 'b'), upperA(64, 'A');
  // The third field is the check's reason. A refusal wraps it in parentheses, as notSigned shows,
  // and drops the parentheses when the reason is empty.
  const SignatureCheck unsignedBuild{false, "", "not signed (0x800B0100)"};
  const SignatureCheck tampered{false, "", "the file does not match its signature (0x80096010)"};
  const SignatureCheck expired{false, "", "certificate expired (0x800B0101)"};
  const SignatureCheck signedA{true, a, ""}, signedB{true, b, ""};
  const std::string notSigned =
      "signature: the new build is not validly signed (not signed (0x800B0100))";
  const std::string byB =
      "signature: the new build is signed by another certificate (" + b + ", expected " + a + ")";
  // Thirty-two "AA" pairs joined by 31 colons give 95 characters. normalizeThumbprint drops the
  // colons and lowercases the letters, which leaves exactly a, so this pin matches signedA.
  std::string colons;  // "AA:AA:...": the form some tools print
  for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "AA";
  struct Case {
    std::string name;
    std::string pin;
    SignatureCheck running, offered;
    // The two build checks are plain aggregates of validity, thumbprint and reason, so a row can
    // spell one out inline, such as {true, "", ""} for a valid signature with no readable
    // thumbprint.
    std::string error;  // "" when the update may go ahead
  } cases[] = {
      // No pin: the running build's own signature decides.
      {"unsigned running build takes an unsigned one", "", unsignedBuild, unsignedBuild, ""},
      {"unsigned running build takes a signed one", "", unsignedBuild, signedB, ""},
      {"same certificate", "", signedA, signedA, ""},
      {"thumbprint in other letter case", "", signedA, {true, upperA, ""}, ""},
      {"signed running build refuses an unsigned one", "", signedA, unsignedBuild, notSigned},
      {"signed running build refuses a tampered one", "", signedA, tampered,
       "signature: the new build is not validly signed (the file does not match its signature "
       "(0x80096010))"},
      {"invalid without a reason",
       "",
       signedA,
       {false, "", ""},
       "signature: the new build is not validly signed"},
      {"another certificate", "", signedA, signedB, byB},
      {"new build's certificate unreadable",
       "",
       signedA,
       {true, "", ""},
       "signature: the new build's certificate is unknown"},
      {"running build's certificate unreadable",
       "",
       {true, "", ""},
       signedA,
       "signature: the running build's certificate is unknown"},
      // A pin: the new build must carry it, whatever the running build says.
      {"pinned signer", a, unsignedBuild, signedA, ""},
      {"pinned signer, running build signed by it", a, signedA, signedA, ""},
      {"pinned signer, running build's check failed", a, expired, signedA, ""},
      {"pinned signer, pin in upper case with colons", colons, unsignedBuild, signedA, ""},
      {"pin, offered unsigned, running unsigned", a, unsignedBuild, unsignedBuild, notSigned},
      {"pin, offered unsigned, running expired", a, expired, unsignedBuild, notSigned},
      {"pin, offered unsigned, running signed", a, signedA, unsignedBuild, notSigned},
      {"pin, offered tampered", a, unsignedBuild, tampered,
       "signature: the new build is not validly signed (the file does not match its signature "
       "(0x80096010))"},
      {"pin, offered by another signer, running unsigned", a, unsignedBuild, signedB, byB},
      {"pin, offered by the running build's other signer", a, signedB, signedB, byB},
      {"pin, offered certificate unreadable",
       a,
       unsignedBuild,
       {true, "", ""},
       "signature: the new build's certificate is unknown"},
      {"a pin that is no digest refuses all", "abc", unsignedBuild, signedA,
       "signature: the signer pin is not a SHA-256 digest"},
  };
  for (const Case& c : cases) {
    // Error converts to bool, so a falsy result means the update may go ahead.
    Error err = pinnedUpdateVerdict(c.pin, c.running, c.offered);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

// On this host checkSignature never reports a valid signature. A build therefore behaves as
// unsigned, and whether an update passes depends only on whether a pin is given.
TEST(PinnedUpdate, BuildsHereCountAsUnsigned) {
  // No trust provider outside Windows: without a pin the hash check alone
  // decides, as before; with one, nothing passes.
  EXPECT_FALSE(checkSignature(GUX_AGENT_BIN).valid);
  // EXPECT_FALSE on an Error means no error: with an empty pin the update is accepted.
  EXPECT_FALSE(checkUpdateSignature(GUX_AGENT_BIN, "anything", ""));
  // A well-formed 64-character pin cannot be satisfied without a verified signature, so the call
  // returns an error.
  EXPECT_TRUE(checkUpdateSignature(GUX_AGENT_BIN, "anything", std::string(64, 'a')));
  // Colons are removed and the letters lowercased: "AB:cd:0F" becomes "abcd0f".
  EXPECT_EQ(normalizeThumbprint("AB:cd:0F"), "abcd0f");
}

}  // namespace
}  // namespace gux
