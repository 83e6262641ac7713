#include <windows.h>

#include "service.h"

namespace gux {

namespace {
Error notAvailable(const char* what) {
  return Error::make(std::string(what) + ": the Windows service is not available in this build");
}
}  // namespace

bool isWindowsService() {
  return false;
}
Error runService() {
  return notAvailable("service");
}
Error installService(const std::string&, const std::string&, const std::string&) {
  return notAvailable("install");
}
// Until the service can be installed it is never there.
bool serviceInstalled() {
  return false;
}

Error uninstallService() {
  return notAvailable("uninstall");
}

}  // namespace gux
