#include "update.h"

namespace gux {

// Self-update is not built yet: offers are left alone.
Result<bool> maybeSelfUpdate(Client&, const std::optional<UpdateInfo>&) {
  return false;
}

void cleanupOld() {}

}  // namespace gux
