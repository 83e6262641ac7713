// Stand-ins: there is no service control manager, Run key or PowerShell here.
#include "service/service.h"

namespace gux {

namespace {
Error notAvailable(const char* what) {
  return Error::make(std::string(what) + ": the Windows service is not available on this platform");
}
}  // namespace

bool isWindowsService() {
  return false;
}
Error runService() {
  return notAvailable("service");
}
Error installService(const std::string&, const std::string&, const std::string&, Installer) {
  return notAvailable("install");
}
Error installServiceFrom(std::string_view, const std::string&, const std::string&,
                         const std::string&) {
  return notAvailable("install");
}
Error upgradeService(const std::string&, const std::string&, const std::string&, Installer) {
  return notAvailable("upgrade");
}
Result<bool> serviceRegistered() {
  return notAvailable("service");
}
bool serviceInstalled() {
  return false;
}
Result<ServiceState> queryServiceState() {
  return ServiceState{};
}
Error uninstallService() {
  return notAvailable("uninstall");
}
void killTrayProcesses() {}
Error setTrayAutostart(const std::string&) {
  return notAvailable("tray autostart");
}
void removeTrayAutostart() {}
Error writeUninstallEntry(const std::string&) {
  return notAvailable("uninstall entry");
}
void refreshUninstallEntry() {}
void removeUninstallEntry() {}

}  // namespace gux
