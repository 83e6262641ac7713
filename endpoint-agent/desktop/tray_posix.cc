#include "desktop/tray.h"

namespace gux {

// There is no notification area to put an icon in on this platform.
Error runTray() {
  return {};
}

}  // namespace gux
