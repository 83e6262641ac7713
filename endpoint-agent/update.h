// Self-update: replacing the agent's own executable with a build the portal offers.
#pragma once

#include <optional>

#include "client.h"
#include "error.h"

namespace gux {

// Applies the offer when it names another version; true when the executable was replaced.
Result<bool> maybeSelfUpdate(Client& client, const std::optional<UpdateInfo>& offer);
// Removes the executable an earlier update left behind.
void cleanupOld();

}  // namespace gux
