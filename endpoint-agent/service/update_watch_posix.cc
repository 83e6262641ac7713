// Stand-in: no service manager here, so nothing restarts onto a new build and
// nothing needs watching.
#include "service/update_watch.h"

namespace gux {

void startUpdateWatcher(std::chrono::seconds) {}

}  // namespace gux
