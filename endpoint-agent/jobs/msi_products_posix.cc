/*
 * Outside Windows there is no Windows Installer, so nothing is listed.
 */
#include "jobs/msi_products.h"

namespace gux {

Result<std::vector<MsiProduct>> installedMsiProducts() {
  return std::vector<MsiProduct>{};
}

}  // namespace gux
