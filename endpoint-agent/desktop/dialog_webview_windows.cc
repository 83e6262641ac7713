#include <memory>

#include "desktop/card.h"
#include "desktop/dialog.h"
#include "desktop/webview.h"

namespace gux {

bool showWebviewDialog(const std::string& title, const std::string& message) {
  try {
    WebViewOptions options;
    options.title = title;
    options.width = 460;
    options.height = 250;
    std::unique_ptr<WebView> view = createWebView(options, nullptr);
    if (!view) return false;
    // From here the view is destroyed on every way out, by its owner.
    view->setSize(460, 250, WebView::SizeHint::kFixed);
    WebView* raw = view.get();
    // Exposed before the page is set, so the page's script finds it from the start.
    ignoreError(view->bind("guxClose", [raw] { raw->terminate(); }),
                "without the host function the window still closes from its frame");
    view->setHtml(cardHTML(message));
    view->run();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace gux
