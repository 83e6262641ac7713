// The pinning rule for self-updates: which pairs of signature verdicts let a
// new build replace the running one.
#include "jobs/signature.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(PinnedUpdate, VerdictTable) {
  const std::string a(64, 'a'), b(64, 'b'), upperA(64, 'A');
  const SignatureCheck unsignedBuild{false, "", "not signed (0x800B0100)"};
  const SignatureCheck tampered{false, "", "the file does not match its signature (0x80096010)"};
  struct Case {
    std::string name;
    SignatureCheck running, offered;
    std::string error;  // "" when the update may go ahead
  } cases[] = {
      {"unsigned running build takes an unsigned one", unsignedBuild, unsignedBuild, ""},
      {"unsigned running build takes a signed one", unsignedBuild, {true, b, ""}, ""},
      {"same certificate", {true, a, ""}, {true, a, ""}, ""},
      {"thumbprint in other letter case", {true, a, ""}, {true, upperA, ""}, ""},
      {"signed running build refuses an unsigned one",
       {true, a, ""},
       unsignedBuild,
       "signature: the new build is not validly signed (not signed (0x800B0100))"},
      {"signed running build refuses a tampered one",
       {true, a, ""},
       tampered,
       "signature: the new build is not validly signed (the file does not match its signature "
       "(0x80096010))"},
      {"invalid without a reason",
       {true, a, ""},
       {false, "", ""},
       "signature: the new build is not validly signed"},
      {"another certificate",
       {true, a, ""},
       {true, b, ""},
       "signature: the new build is signed by another certificate (" + b + ", expected " + a + ")"},
      {"new build's certificate unreadable",
       {true, a, ""},
       {true, "", ""},
       "signature: the new build's certificate is unknown"},
      {"running build's certificate unreadable",
       {true, "", ""},
       {true, a, ""},
       "signature: the running build's certificate is unknown"},
  };
  for (const Case& c : cases) {
    Error err = pinnedUpdateVerdict(c.running, c.offered);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

TEST(PinnedUpdate, BuildsHereCountAsUnsigned) {
  // No trust provider outside Windows: the hash check alone decides, as before.
  EXPECT_FALSE(checkSignature(GUX_AGENT_BIN).valid);
  EXPECT_FALSE(checkUpdateSignature(GUX_AGENT_BIN, "anything"));
}

}  // namespace
}  // namespace gux
