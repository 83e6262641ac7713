// The support bundle `diagnostics` writes: one zip file of what support needs
// to understand one PC's agent, never a secret, at most kBundleLimit bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace gux {

// The most a bundle's members may hold together, uncompressed.
inline constexpr uint64_t kBundleLimit = uint64_t(20) << 20;

// One member of the bundle: its name in the zip ("logs/agent.log") and its
// text, or why it could not be read (the manifest then says so, and no member
// is written for it).
struct BundleMember {
  std::string name;
  Result<std::string> content;
  // What the manifest says of it beside its size, e.g. why it is empty.
  std::string note = {};
};

// The secrets a bundle must never hold: the records' token, bypass secret and
// credential, read from the data directory's records. Empty values are left out.
std::vector<std::string> secretsOf(const std::string& dataDir);

// The members read from the data directory `dataDir`, every secret of
// `secrets` and every credential-shaped value replaced by "***": agent.log
// and its rotated files, the records, the directory's file list (names,
// sizes, times, owners) and the last 500 entries of the GuxAgent event source.
std::vector<BundleMember> dataDirMembers(const std::string& dataDir,
                                         const std::vector<std::string>& secrets);

// The default file name: gux-diagnostics-<computer>-<UTC yyyymmddThhmmssZ>.zip.
std::string defaultBundleName(const std::string& computer, int64_t unixTime);

// Writes `members` and a manifest (what is inside, what was cut at the
// limit, what could not be read and why) as one zip file at `path`: under a
// temporary name beside it, then renamed; readable by Administrators and
// SYSTEM only. Every member is scrubbed of `secrets` once more before it is
// stored. An existing `path` is replaced only when it is a bundle this command
// wrote; a link there is refused.
Error writeBundle(const std::string& path, std::vector<BundleMember> members,
                  const std::vector<std::string>& secrets, uint64_t limit = kBundleLimit);

}  // namespace gux
