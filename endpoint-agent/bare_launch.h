// A launch with no command and no portal: a double-click on a downloaded copy.
#pragma once

namespace gux {

void handleBareLaunch();

}  // namespace gux
