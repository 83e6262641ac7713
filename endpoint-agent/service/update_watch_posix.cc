// Stand-ins: no service manager here, so nothing restarts onto a new build and
// nothing needs watching.
#include "service/update_watch.h"

namespace gux {

ServiceControl systemServiceControl() {
  auto none = [] { return Error::make("service: not available on this platform"); };
  return ServiceControl{none, none};
}

void startUpdateWatcher(std::chrono::seconds) {}

}  // namespace gux
