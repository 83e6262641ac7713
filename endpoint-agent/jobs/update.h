// Self-update: replacing the agent's own executable with a build the portal offers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "portal/client.h"
#include "records/config.h"

namespace gux {

// The largest update taken: it is held in memory whole.
inline constexpr size_t kMaxUpdateBytes = 64 << 20;

// Applies the offer when it names another version and is not the one rolled
// back from (records in `dir`); true when the executable was replaced. The new
// build must pass the signer pin this agent was built with.
Result<bool> maybeSelfUpdate(Client& client, const std::optional<UpdateInfo>& offer,
                             const std::string& dir);
// Renames a file over another; renameFile, or a stand-in that fails on purpose.
using RenameFn = std::function<Error(const std::string& from, const std::string& to)>;

// Puts `bytes` in place of the executable at exePath, keeping the previous file
// as "gux-agent.old" beside it. On failure the running build stays at its path
// whenever the roll-back rename succeeds.
Error swapExecutable(const std::string& exePath, std::string_view bytes,
                     const RenameFn& rename = renameFile);

}  // namespace gux
