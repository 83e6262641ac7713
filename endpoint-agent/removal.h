// Removal protection: the policy the portal sets, read by the removal gate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace gux {

// removal.json beside the state file.
struct RemovalPolicy {
  bool Protection = false;  // uninstall protection is on
  bool Authorized = false;  // removal authorized in the portal
};

std::vector<wire::Field> fields(RemovalPolicy& r);

std::string removalPolicyPath(std::string_view dir);
// Failures are ignored.
void writeRemovalPolicy(const std::string& dir, const RemovalPolicy& p);
// Never fails: a missing or invalid file gives both fields false.
RemovalPolicy readRemovalPolicy(const std::string& dir);

}  // namespace gux
