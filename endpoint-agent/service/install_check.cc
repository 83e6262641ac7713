/*
 * Refuses install options in a fixed order: a missing portal first, then one checkPortalUrl
 * rejects, then a first installation with no token of either kind.
 */
#include "service/install_check.h"

#include "base/url.h"

namespace gux {

Error checkInstallOptions(const std::string& portal, const std::string& token, bool firstInstall,
                          const std::string& fallbackToken) {
  if (portal.empty()) return Error::make("install: --portal is required");
  if (Error err = checkPortalUrl(portal)) return wrap("install", err);
  // Either token suffices; an empty string counts as absent.
  if (firstInstall && token.empty() && fallbackToken.empty()) {
    return Error::make(
        "install: --token is required for a first installation (this build has no fallback "
        "enrollment token)");
  }
  return {};
}

}  // namespace gux
