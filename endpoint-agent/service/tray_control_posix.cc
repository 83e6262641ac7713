// Stand-ins: there is no Run key or PowerShell here.
#include "service/tray_control.h"

namespace gux {

Error setTrayAutostart(const std::string&) {
  return Error::make("tray autostart: the Windows service is not available on this platform");
}
void removeTrayAutostart() {}
void killTrayProcesses() {}

}  // namespace gux
