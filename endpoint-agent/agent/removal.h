// Removal protection: the policy the portal sets, read by the removal gate.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wire.h"
#include "jobs/detect.h"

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

// The gate's answer: whether removal by hand is allowed, and why.
struct RemovalDecision {
  bool Allowed = false;
  std::string Reason;
  bool operator==(const RemovalDecision&) const = default;
};

// Reads removal.json and takes a fresh inventory; never fails.
RemovalDecision checkRemovalGate();
// Whether an inventory saw a managed product installed or its service running or stopped.
bool anyManagedProductPresent(const StatesMap& states);
RemovalDecision removalAllowed(const RemovalPolicy& policy, bool productPresent);
// "Refusing to uninstall: <reason>" on standard error.
void printRemovalRefusal(const std::string& reason);

}  // namespace gux
