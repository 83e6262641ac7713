#include "agent/tray_launch.h"

namespace gux {

// There is no notification area to put an icon in on this platform.
void ensureTrayRunning() {}

}  // namespace gux
