#include "desktop/webview.h"

namespace gux {

// No web runtime here: the notice chain goes on to its next presentation.
std::unique_ptr<WebView> createWebView(const WebViewOptions&, std::string* whyNot) {
  if (whyNot) *whyNot = "no web view on this platform";
  return nullptr;
}

Result<WebRuntime> findWebRuntime() {
  return Error::make("no web view on this platform");
}

void enterUiApartment() {}

}  // namespace gux
