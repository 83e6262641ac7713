#include "uninstall.h"

namespace gux {

// Uninstall jobs are not carried out by this build.
Result<wire::Document> RunUninstall(std::string_view) {
  return {wire::Document{{"error", "not available"}}, Error::make("uninstall: not available")};
}

}  // namespace gux
