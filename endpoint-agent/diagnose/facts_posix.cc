// Stand-ins: Windows access lists and sessions do not exist here.
#include "diagnose/facts.h"

namespace gux {

Result<FileSecurity> readFileSecurity(const std::string&) {
  return Error::make("access lists are not available on this platform");
}

Result<bool> interactiveSessionPresent() {
  return Error::make("sessions are not available on this platform");
}

}  // namespace gux
