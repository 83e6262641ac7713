// Stand-ins: there is no service manager here to run under.
#include "service/handler.h"

namespace gux {

bool isWindowsService() {
  return false;
}

Error runService() {
  return Error::make("service: the Windows service is not available on this platform");
}

}  // namespace gux
