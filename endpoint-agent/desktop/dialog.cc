#include "desktop/dialog.h"

#include <exception>

namespace gux {

void runNoticeChain(const NoticeSteps& steps, const std::string& title,
                    const std::string& message) {
  try {
    if (steps.card(title, message)) return;
    if (steps.native(title, message)) return;
    steps.messageBox(title, message);
  } catch (...) {
    // A step that broke may have shown nothing; the plain box still tells the user.
    steps.messageBox(title, message);
  }
}

}  // namespace gux
