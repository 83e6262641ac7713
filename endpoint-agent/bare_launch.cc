#include "bare_launch.h"

#include <cstdio>

namespace gux {

// The stamped install flow is not built yet; say how to run the agent instead.
void handleBareLaunch() {
  std::fputs("Gux Agent: no portal given; run with -portal URL or set GUX_PORTAL.\n", stderr);
}

}  // namespace gux
