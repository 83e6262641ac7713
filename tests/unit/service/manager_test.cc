// The rights each use of the service manager asks for, and the presence check.
#include "service/manager.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

// What the service manager's default security grants, as the access masks an
// open is checked against: every interactive user may connect to the manager
// and query a service's status and configuration; administrators may do all.
constexpr uint32_t kStandardUserManager = 0x20015;  // connect, enumerate, lock status, read
constexpr uint32_t kStandardUserService = 0x2018D;  // query config/status, dependents,
                                                    // interrogate, user controls, read
constexpr uint32_t kAdminManager = 0xF003F;
constexpr uint32_t kAdminService = 0xF01FF;

bool grants(uint32_t granted, uint32_t requested) {
  return (requested & ~granted) == 0;
}

struct AccessCase {
  ServiceUse use;
  bool standardUserOpens;  // without elevating
};

class ServiceAccessFor : public ::testing::TestWithParam<AccessCase> {};

TEST_P(ServiceAccessFor, AsksForWhatAStandardUserHasOnlyWhenItCan) {
  const ServiceAccess access = serviceAccess(GetParam().use);
  const bool opens =
      grants(kStandardUserManager, access.Manager) && grants(kStandardUserService, access.Service);
  EXPECT_EQ(opens, GetParam().standardUserOpens);
  EXPECT_TRUE(grants(kAdminManager, access.Manager) && grants(kAdminService, access.Service));
}

std::string useName(const ::testing::TestParamInfo<AccessCase>& info) {
  const char* names[] = {"Presence", "Status", "Config", "Control", "Install", "Remove"};
  return names[static_cast<int>(info.param.use)];
}

INSTANTIATE_TEST_SUITE_P(Uses, ServiceAccessFor,
                         ::testing::Values(AccessCase{ServiceUse::kPresence, true},
                                           AccessCase{ServiceUse::kStatus, true},
                                           AccessCase{ServiceUse::kConfig, true},
                                           AccessCase{ServiceUse::kControl, false},
                                           AccessCase{ServiceUse::kInstall, false},
                                           AccessCase{ServiceUse::kRemove, false}),
                         useName);

TEST(ServiceAccessTable, EachUseAsksForTheRightsItsCallsNeed) {
  struct {
    ServiceUse use;
    uint32_t service;  // the rights its calls check
  } cases[] = {
      {ServiceUse::kPresence, kServiceQueryStatus},  // OpenService alone
      {ServiceUse::kStatus, kServiceQueryStatus},    // QueryServiceStatus
      {ServiceUse::kConfig, kServiceQueryConfig},    // QueryServiceConfig, QueryServiceConfig2
      {ServiceUse::kControl, kServiceQueryStatus | kServiceStart | kServiceStop},
      {ServiceUse::kInstall, kServiceAllAccess},  // CreateService, ChangeServiceConfig2, Start
      {ServiceUse::kRemove, kServiceAllAccess},   // Stop, DeleteService
  };
  for (const auto& c : cases) {
    const ServiceAccess access = serviceAccess(c.use);
    EXPECT_TRUE(grants(access.Service, c.service)) << static_cast<int>(c.use);
    EXPECT_TRUE(grants(access.Manager, kScManagerConnect)) << static_cast<int>(c.use);
  }
  // Only installing creates services, which takes more than connecting.
  EXPECT_TRUE(grants(serviceAccess(ServiceUse::kInstall).Manager, kScManagerAllAccess));
}

TEST(ServiceAccessTable, OnlyDoesNotExistMeansNotInstalled) {
  struct {
    uint32_t connectError, openError;
    bool installed;
  } cases[] = {
      {0, 0, true},                           // opened
      {0, kErrorServiceDoesNotExist, false},  // no such service
      {0, kErrorAccessDenied, true},          // there, but not ours to open
      {kErrorAccessDenied, 0, false},         // the manager cannot say; the elevated run asks again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presenceFromErrors(c.connectError, c.openError), c.installed)
        << c.connectError << " " << c.openError;
  }
}

}  // namespace
}  // namespace gux
