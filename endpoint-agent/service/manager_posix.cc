// Stand-ins: there is no service manager here.
#include "service/manager.h"

namespace gux {
namespace {

Error notAvailable() {
  return Error::make("service: the Windows service is not available on this platform");
}

// Every operation returns the same error, so an install, upgrade or removal driven through this
// manager stops at its first service call.
class NoServiceManager : public ServiceManager {
 public:
  Result<bool> exists() override { return notAvailable(); }
  Error create(const std::string&) override { return notAvailable(); }
  Error start() override { return notAvailable(); }
  Error stop(std::chrono::seconds) override { return notAvailable(); }
  Error endProcess() override { return notAvailable(); }
  Error disable() override { return notAvailable(); }
  Error remove() override { return notAvailable(); }
};

}  // namespace

// The use is ignored, since nothing here opens anything.
std::unique_ptr<ServiceManager> systemServiceManager(ServiceUse) {
  return std::make_unique<NoServiceManager>();
}

// Answers not installed without asking, and queryServiceState gives a default state with Installed
// false, while queryServiceConfig and serviceRegistered return the error instead.
bool serviceInstalled() {
  return false;
}

Result<ServiceState> queryServiceState() {
  return ServiceState{};
}

Result<ServiceConfig> queryServiceConfig() {
  return notAvailable();
}

Result<bool> serviceRegistered() {
  return notAvailable();
}

}  // namespace gux
