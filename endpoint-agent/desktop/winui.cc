#include "desktop/winui.h"

namespace gux {

bool ownsConsoleWindow(const ConsoleFacts& f) {
  if (!f.hasWindow) return false;
  // The process list is the surer sign: the window's owner is whoever the
  // console host names, which differs between hosts.
  if (f.processCount > 0) return f.processCount == 1;
  return f.windowOwnerPid != 0 && f.windowOwnerPid == f.ownPid;
}

}  // namespace gux
