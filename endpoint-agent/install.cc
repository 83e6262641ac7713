#include "install.h"

namespace gux {

// Installer jobs are not carried out by this build.
Result<wire::Document> RunInstall(std::string_view) {
  return {wire::Document{{"error", "not available"}}, Error::make("install: not available")};
}

}  // namespace gux
