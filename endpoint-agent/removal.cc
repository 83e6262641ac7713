/*
 * Stores the portal's removal policy as compact JSON in removal.json under the given directory.
 * Writing happens only when the content changes, and reading falls back to the defaults when the
 * file is absent.
 */
#include "removal.h"

#include "fileio.h"

namespace gux {

std::vector<wire::Field> fields(RemovalPolicy& r) {
  return {wire::field("protection", r.Protection), wire::field("authorized", r.Authorized)};
}

std::string removalPolicyPath(std::string_view dir) {
  return joinPath(dir, "removal.json");
}

void writeRemovalPolicy(const std::string& dir, const RemovalPolicy& p) {
  (void)writeFileIfChanged(removalPolicyPath(dir), wire::encodeCompact(wire::toJson(p)),
                           kModeShared);
}

RemovalPolicy readRemovalPolicy(const std::string& dir) {
  RemovalPolicy p;
  auto data = readFile(removalPolicyPath(dir));
  if (data.ok()) (void)wire::decode(data.value, p);
  return p;
}

}  // namespace gux
