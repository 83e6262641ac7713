// The web-view layer the notice card is shown with: a top-level window hosting
// the system's web runtime, fed a page from a string.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace gux {

struct WebViewOptions {
  std::string title;
  int width = 0;  // page area, in pixels
  int height = 0;
  bool centred = true;     // on the primary screen
  bool debug = false;      // context menu and developer tools
  bool autoFocus = false;  // take the focus when shown
  // The runtime's private profile folder; empty for the runtime's default.
  std::string dataDir;
  // Called once the page has been set and the window shows it. A view whose
  // page fails to load ends its run() without calling it.
  std::function<void()> onShown;
};

class WebView {
 public:
  enum class SizeHint { kNone, kFixed };  // kFixed: neither resizable nor maximisable

  virtual ~WebView() = default;  // destroys the view and its window
  // Sizes the window for a page area of width x height; the top-left corner stays.
  virtual void setSize(int width, int height, SizeHint hint) = 0;
  // Exposes a global function `name` to page script; `callback` runs on the window's thread.
  virtual Error bind(const std::string& name, std::function<void()> callback) = 0;
  virtual void setHtml(const std::string& html) = 0;
  // Pumps the window's messages until terminate() or the window is closed.
  virtual void run() = 0;
  // Ends run(); callable from a bound callback.
  virtual void terminate() = 0;
};

// A view in a new window, or null with the reason in `whyNot` when the web
// runtime cannot be hosted here. The window shows once its page has loaded.
// Must be called on a thread in a single-threaded COM apartment.
std::unique_ptr<WebView> createWebView(const WebViewOptions& options, std::string* whyNot);

// The web runtime the view would host here: its client library, folder and
// version; the reason when there is none this process may load.
struct WebRuntime {
  std::string clientDll;
  std::string folder;
  std::string version;
};
Result<WebRuntime> findWebRuntime();

// Puts the calling thread in a single-threaded COM apartment, as the web view
// needs. Called once at process start, on the main thread; nothing on POSIX.
void enterUiApartment();

}  // namespace gux
