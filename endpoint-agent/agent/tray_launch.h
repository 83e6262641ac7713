// Starting the tray process in the interactive user's session.
#pragma once

namespace gux {

// Makes sure the tray process runs in the user's session.
void ensureTrayRunning();

}  // namespace gux
