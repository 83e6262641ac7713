#include "jobs/signature.h"

namespace gux {

// No Authenticode trust provider here: every build counts as unsigned.
SignatureCheck checkSignature(const std::string&) {
  return {false, "", "no signature verification on this platform"};
}

}  // namespace gux
