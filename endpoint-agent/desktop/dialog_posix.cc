#include "desktop/dialog.h"
#include "desktop/winui.h"

namespace gux {

// No web view or native window here: the notice is the plain stand-in.
void brandedNotify(const std::string& title, const std::string& message) {
  runNoticeChain(
      {[](auto&, auto&) { return false; }, [](auto&, auto&) { return false; }, messageBoxRaw},
      title, message);
}

// No card without a web view.
int runCardProcess(const std::vector<std::string>&) {
  return 4;
}

}  // namespace gux
