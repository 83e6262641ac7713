/*
 * Stores the portal's uninstall-protection policy as compact JSON in the data directory and
 * decides whether a manual uninstall may go ahead. The check-in path writes the policy;
 * checkRemovalGate reads it back, takes a fresh inventory and passes both to removalAllowed. A
 * refusing caller prints the returned reason with printRemovalRefusal. Reads never fail: a missing
 * or undecodable file gives a default policy with protection off, which allows removal.
 */
#include "agent/removal.h"

#include <cstdio>

#include "base/fileio.h"
#include "records/config.h"

namespace gux {

std::vector<wire::Field> fields(RemovalPolicy& r) {
  return {wire::field("protection", r.Protection), wire::field("authorized", r.Authorized)};
}

std::string removalPolicyPath(std::string_view dir) {
  return joinPath(dir, kRemovalFile);
}

void writeRemovalPolicy(const std::string& dir, const RemovalPolicy& p) {
  // The file is rewritten only when the encoded text differs, so an unchanged policy at each
  // check-in costs a read. A failed write is dropped because the next check-in writes it again.
  ignoreError(writeFileIfChanged(removalPolicyPath(dir), wire::encodeCompact(wire::toJson(p)),
                                 dataFileMode(kRemovalFile)),
              "written again after the next check-in");
}

RemovalPolicy readRemovalPolicy(const std::string& dir) {
  RemovalPolicy p;
  auto data = readFile(removalPolicyPath(dir));
  // Only a readable file is decoded, and a decode error is dropped, so the caller may get the
  // default policy.
  if (data.ok()) ignoreError(wire::decode(data.value, p), "a broken record reads as no policy");
  return p;
}

RemovalDecision checkRemovalGate() {
  RemovalPolicy policy = readRemovalPolicy(dataDir());
  Inventory inv = Collect();
  return removalAllowed(policy, anyManagedProductPresent(inv.states));
}

bool anyManagedProductPresent(const StatesMap& states) {
  auto entry = [&](const std::string& key) {
    auto it = states.find(key);
    return it == states.end() ? std::string() : it->second;
  };
  // A product counts when its own entry is "installed" or its "<name>_service" entry is "running"
  // or "stopped". A missing key reads as empty and does not count, so a lone "x_service"="stopped"
  // still returns true.
  for (const char* product : {"limacharlie", "threatlocker", "magicsword"}) {
    if (entry(product) == "installed") return true;
    std::string service = entry(std::string(product) + "_service");
    if (service == "running" || service == "stopped") return true;
  }
  return false;
}

RemovalDecision removalAllowed(const RemovalPolicy& policy, bool productPresent) {
  // The order decides the answer: protection off wins, then portal authorization, and only then
  // does a present product block. For example, Protection=true, Authorized=false and no product
  // present gives an allowed result with the last reason.
  if (!policy.Protection) return {true, "uninstall protection is off"};
  if (policy.Authorized) return {true, "removal authorized in the portal"};
  if (productPresent) {
    return {false,
            "This machine is managed by Gux and still has protected software installed. Removal "
            "must be authorized in the Gux portal (Wardline \xe2\x86\x92 Gux Agent \xe2\x86\x92 "
            "Authorize removal). It is allowed automatically once no Gux-managed protection "
            "remains."};
  }
  return {true, "no Gux-managed protection remains on this machine"};
}

void printRemovalRefusal(const std::string& reason) {
  std::string line = "Refusing to uninstall: " + reason + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace gux
