#include <windows.h>

#include "tray_launch.h"

namespace gux {

// The tray process is not built yet; nothing to start.
void ensureTrayRunning() {}

}  // namespace gux
