// Stand-ins: there is no Add/Remove Programs here.
#include "service/registration.h"

namespace gux {

Error writeUninstallEntry(const std::string&) {
  return Error::make("uninstall entry: the Windows service is not available on this platform");
}
void refreshUninstallEntry() {}
void removeUninstallEntry() {}

}  // namespace gux
