// The web view on Windows: a top-level window hosting the installed Microsoft
// Edge WebView2 runtime, driven through its COM interfaces without the SDK's
// loader. The runtime's client DLL and its entry are found the way the loader
// finds them; those steps are not documented, so every failure here is an
// error value and the caller shows its notice another way. A process above a
// standard user loads only a per-machine runtime under Program Files
// (runtimeClientDllAllowed), without the runtime's overrides from the
// environment: the card's process sees to that itself, as it is the one that
// loads the DLL, and its parent finds no runtime by the same rule and shows
// the native window at once.
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/winfn_windows.h"
#include "desktop/webview.h"
#include "desktop/webview2_abi_windows.h"
#include "desktop/webview2_host.h"
#include "desktop/winui.h"

namespace gux {

namespace {

constexpr wchar_t kWindowClass[] = L"GuxAgentCard";
constexpr int kBaseDpi = 96;
// The runtime starts browser processes first: seconds on a cold machine.
constexpr DWORD kCreateTimeoutMs = 30000;
constexpr DWORD kScriptTimeoutMs = 10000;

constexpr IID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Release channels in the order the loader searches them: runtime, Beta, Dev, Canary.
constexpr const wchar_t* kChannels[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};
constexpr wchar_t kClientStateKey[] = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";

#if defined(__aarch64__)
constexpr wchar_t kClientDll[] = L"\\EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#elif defined(__x86_64__)
constexpr wchar_t kClientDll[] = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#else
constexpr wchar_t kClientDll[] = L"\\EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif

// The Program Files folders, where only administrators may write.
constexpr GUID kProgramFilesFolder{
    0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
constexpr GUID kProgramFilesX86Folder{
    0x7c5a40ef, 0xa0fb, 0x4bfc, {0x87, 0x4a, 0xc0, 0xf2, 0xe0, 0xb9, 0xfa, 0x8e}};

GUX_WINFN(L"ole32.dll", CoTaskMemFree);
GUX_WINFN(L"shell32.dll", SHGetKnownFolderPath);
GUX_WINFN(L"user32.dll", RegisterClassExW);
GUX_WINFN(L"user32.dll", CreateWindowExW);
GUX_WINFN(L"user32.dll", DestroyWindow);
GUX_WINFN(L"user32.dll", IsWindow);
GUX_WINFN(L"user32.dll", DefWindowProcW);
GUX_WINFN(L"user32.dll", ShowWindow);
GUX_WINFN(L"user32.dll", SetWindowPos);
GUX_WINFN(L"user32.dll", GetClientRect);
GUX_WINFN(L"user32.dll", GetWindowRect);
GUX_WINFN(L"user32.dll", GetWindowLongPtrW);
GUX_WINFN(L"user32.dll", SetWindowLongPtrW);
GUX_WINFN(L"user32.dll", AdjustWindowRectEx);
GUX_WINFN(L"user32.dll", GetSystemMetrics);
GUX_WINFN(L"user32.dll", LoadCursorW);
GUX_WINFN(L"user32.dll", PeekMessageW);
GUX_WINFN(L"user32.dll", GetMessageW);
GUX_WINFN(L"user32.dll", TranslateMessage);
GUX_WINFN(L"user32.dll", DispatchMessageW);
GUX_WINFN(L"user32.dll", MsgWaitForMultipleObjectsEx);
GUX_WINFN(L"user32.dll", PostMessageW);

// The window procedure's functions, looked up before the window exists so it never throws.
void resolveWindowProcFunctions() {
  DefWindowProcW.resolve();
  SetWindowPos.resolve();
  GetClientRect.resolve();
  GetWindowLongPtrW.resolve();
  SetWindowLongPtrW.resolve();
}

// A function that older systems lack, or null.
template <typename Fn>
Fn optionalFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC fn = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(fn));
}

UINT windowDpi(HWND window) {
  using Fn = UINT(WINAPI*)(HWND);
  static const Fn getDpiForWindow = optionalFunction<Fn>(L"user32.dll", "GetDpiForWindow");
  UINT dpi = getDpiForWindow ? getDpiForWindow(window) : 0;
  return dpi ? dpi : kBaseDpi;
}

// The outer size of `window` for a page area given at 96 DPI, at the window's DPI.
SIZE outerSizeFor(HWND window, int pageWidth, int pageHeight) {
  UINT dpi = windowDpi(window);
  RECT r{0, 0, MulDiv(pageWidth, dpi, kBaseDpi), MulDiv(pageHeight, dpi, kBaseDpi)};
  auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const Fn adjustForDpi = optionalFunction<Fn>(L"user32.dll", "AdjustWindowRectExForDpi");
  if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, dpi)) {
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
  }
  return {r.right - r.left, r.bottom - r.top};
}

// ---- runtime discovery (the registry values are known from third-party loaders)

std::wstring registeredRuntimeFolder(HKEY root, const wchar_t* channel) {
  ScopedRegKey key;
  std::wstring path = std::wstring(kClientStateKey) + channel;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, key.receive()) !=
      ERROR_SUCCESS) {
    return {};
  }
  wchar_t folder[MAX_PATH] = {};
  DWORD size = sizeof folder - sizeof(wchar_t);
  if (RegGetValueW(key.get(), nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, folder, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return folder;
}

// The Program Files folders as the system names them (never from the
// environment, which the user sets); those it cannot name are left out.
std::vector<std::string> programFilesFolders() {
  std::vector<std::string> folders;
  for (const GUID* id : {&kProgramFilesFolder, &kProgramFilesX86Folder}) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &path)) && path) {
      folders.push_back(narrow(path));
    }
    CoTaskMemFree(path);
  }
  return folders;
}

// The client DLL of the first usable runtime: per channel, the user's install
// before the machine's, as the loader searches, of those this process may load.
Result<std::wstring> findRuntimeClientDll() {
  const bool privileged = runsAboveStandardUser();
  const std::vector<std::string> protectedFolders =
      privileged ? programFilesFolders() : std::vector<std::string>{};
  std::string skipped;
  for (const wchar_t* channel : kChannels) {
    for (auto [root, scope] : {std::pair{HKEY_CURRENT_USER, RuntimeScope::kUser},
                               std::pair{HKEY_LOCAL_MACHINE, RuntimeScope::kMachine}}) {
      std::wstring folder = registeredRuntimeFolder(root, channel);
      if (folder.empty()) continue;
      if (!runtimeClientDllAllowed(privileged, scope, narrow(folder + kClientDll),
                                   protectedFolders)) {
        skipped = scope == RuntimeScope::kUser
                      ? "a WebView2 runtime registered for the user alone is not loaded elevated"
                      : "the WebView2 runtime lies outside the Program Files folders";
        continue;
      }
      std::string version = runtimeFolderVersion(narrow(folder));
      if (!webRuntimeVersionSupported(version)) {
        skipped = "the WebView2 runtime " + version + " is older than " + kMinimumWebRuntime;
        continue;
      }
      std::wstring dll = folder + kClientDll;
      if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) {
        skipped = "the WebView2 runtime " + version + " has no client library";
        continue;
      }
      return dll;
    }
  }
  return Error::make(skipped.empty() ? "the WebView2 runtime is not installed" : skipped);
}

// Takes the runtime's overrides out of this process's environment, so neither
// the runtime nor the browser processes it starts see them.
void dropRuntimeOverrides() {
  std::vector<std::wstring> names;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\\" start with '=': the name runs to the next one.
      std::wstring name(entry.substr(0, entry.find(L'=', 1)));
      if (isWebRuntimeOverride(narrow(name))) names.push_back(std::move(name));
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const std::wstring& name : names) SetEnvironmentVariableW(name.c_str(), nullptr);
}

std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

Error comError(const std::string& what, HRESULT hr) {
  return Error::make(what + ": " + hresultText(hr));
}

// ---- COM plumbing

// One reference to a COM object, released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For [out] pointers, which arrive with a reference already taken.
  T** receive() {
    reset();
    return &p_;
  }
  // Keeps a borrowed pointer (an Invoke argument) with a reference of its own.
  void keep(T* p) {
    if (p) p->AddRef();
    reset();
    p_ = p;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A handler object the runtime calls back: IUnknown and Invoke, which runs `fn`.
template <typename Interface, const IID& kIid, typename... Args>
class Handler final : public Interface {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == kIidUnknown || iid == kIid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // Nothing may unwind into the runtime's frames.
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  Fn fn_;
  ULONG refs_ = 1;  // the creator's, released once the runtime has the handler
};

// A new handler; the caller's reference is released when the returned owner goes.
template <typename H>
ComRef<H> makeHandler(typename H::Fn fn) {
  ComRef<H> ref;
  *ref.receive() = new H(std::move(fn));
  return ref;
}

using EnvironmentHandler =
    Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            wv2::kIidEnvironmentCompletedHandler, HRESULT, wv2::ICoreWebView2Environment*>;
using ControllerHandler =
    Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            wv2::kIidControllerCompletedHandler, HRESULT, wv2::ICoreWebView2Controller*>;
using MessageHandler =
    Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::kIidWebMessageReceivedHandler,
            wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>;
using ScriptHandler = Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              wv2::kIidAddScriptCompletedHandler, HRESULT, LPCWSTR>;
using NavigationHandler =
    Handler<wv2::ICoreWebView2NavigationCompletedEventHandler, wv2::kIidNavigationCompletedHandler,
            wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*>;

// What a completion handler reports. Shared with the handler, which the
// runtime may still call after the wait for it has been given up.
template <typename T>
struct Completion {
  bool completed = false;
  HRESULT result = E_FAIL;
  ComRef<T> object;
};

// Pumps this thread's messages until `done()`: the runtime's completions arrive
// through them. False when `timeoutMs` passes first.
bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!done()) {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return false;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      continue;
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  return true;
}

// ---- the view

class WebView2Window final : public WebView {
 public:
  explicit WebView2Window(std::function<void()> onShown) : onShown_(std::move(onShown)) {}
  WebView2Window(const WebView2Window&) = delete;
  WebView2Window& operator=(const WebView2Window&) = delete;
  ~WebView2Window() override;

  Error open(const WebViewOptions& options, const std::wstring& clientDll);

  void setSize(int width, int height, SizeHint hint) override;
  Error bind(const std::string& name, std::function<void()> callback) override;
  void setHtml(const std::string& html) override;
  void run() override;
  void terminate() override;

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  Error makeWindow(const std::string& title, bool centred);
  Error createEnvironment(const std::wstring& clientDll, const std::string& dataDir);
  Error createController();
  Error applySettings(bool debug);
  Error addHandlers();
  void fitBounds();
  void pageLoaded(bool success);
  void messageReceived(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);

  HWND window_ = nullptr;
  int pageWidth_ = 0;
  int pageHeight_ = 0;
  std::function<void()> onShown_;
  ComRef<wv2::ICoreWebView2Environment> environment_;
  ComRef<wv2::ICoreWebView2Controller> controller_;
  ComRef<wv2::ICoreWebView2> view_;
  wv2::Token messageToken_{};
  wv2::Token navigationToken_{};
  bool handlersAdded_ = false;
  std::map<std::string, std::function<void()>> bindings_;
  bool shown_ = false;
  bool done_ = false;
};

WebView2Window::~WebView2Window() {
  if (handlersAdded_) {
    view_->remove_WebMessageReceived(messageToken_);
    view_->remove_NavigationCompleted(navigationToken_);
  }
  view_.reset();
  // Close breaks the runtime's references to the handlers; it is synchronous.
  if (controller_) controller_->Close();
  controller_.reset();
  environment_.reset();
  if (window_ && IsWindow(window_)) DestroyWindow(window_);
  // The runtime's DLL stays loaded: its threads may still be winding down.
}

Error WebView2Window::open(const WebViewOptions& options, const std::wstring& clientDll) {
  pageWidth_ = options.width;
  pageHeight_ = options.height;
  if (Error err = makeWindow(options.title, options.centred)) return err;
  if (Error err = createEnvironment(clientDll, options.dataDir)) return err;
  if (Error err = createController()) return err;
  if (Error err = applySettings(options.debug)) return err;
  if (Error err = addHandlers()) return err;
  fitBounds();
  return {};
}

Error WebView2Window::makeWindow(const std::string& title, bool centred) {
  resolveWindowProcFunctions();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error::make("register the card's window class: " + std::to_string(GetLastError()));
  }
  // Hidden until the page has loaded, so a card that fails never flashes.
  window_ =
      CreateWindowExW(0, kWindowClass, widen(title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                      CW_USEDEFAULT, pageWidth_, pageHeight_, nullptr, nullptr, instance, this);
  if (!window_) return Error::make("create the card's window: " + std::to_string(GetLastError()));
  SIZE outer = outerSizeFor(window_, pageWidth_, pageHeight_);
  int x = 0;
  int y = 0;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (centred) {
    x = (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2;
  } else {
    flags |= SWP_NOMOVE;
  }
  SetWindowPos(window_, nullptr, x, y, outer.cx, outer.cy, flags);
  return {};
}

Error WebView2Window::createEnvironment(const std::wstring& clientDll, const std::string& dataDir) {
  // Its own folder first for the libraries it needs, then the system's.
  HMODULE module = LoadLibraryExW(clientDll.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return Error::make("load the runtime: " + std::to_string(GetLastError()));
  auto entry = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, wv2::kCreateEnvironmentExport)));
  if (!entry) return Error::make("the runtime has no known entry");

  auto done = std::make_shared<Completion<wv2::ICoreWebView2Environment>>();
  auto handler = makeHandler<EnvironmentHandler>(
      [done](HRESULT errorCode, wv2::ICoreWebView2Environment* environment) {
        done->completed = true;
        done->result = errorCode;
        // The loader checks the interface the same way before handing it on.
        if (SUCCEEDED(errorCode) && environment) {
          done->result = environment->QueryInterface(
              wv2::kIidEnvironment, reinterpret_cast<void**>(done->object.receive()));
        }
        return S_OK;
      });
  std::wstring folder = widen(dataDir);
  HRESULT hr = entry(TRUE, 0, folder.empty() ? nullptr : folder.c_str(), nullptr, handler.get());
  if (FAILED(hr)) return comError("start the runtime", hr);
  if (!pumpUntil([&] { return done->completed || done_; }, kCreateTimeoutMs)) {
    return Error::make("start the runtime: no answer");
  }
  if (FAILED(done->result)) return comError("start the runtime", done->result);
  if (!done->object) return Error::make("start the runtime: no environment");
  environment_ = std::move(done->object);
  return {};
}

Error WebView2Window::createController() {
  auto done = std::make_shared<Completion<wv2::ICoreWebView2Controller>>();
  auto handler = makeHandler<ControllerHandler>(
      [done](HRESULT errorCode, wv2::ICoreWebView2Controller* controller) {
        done->completed = true;
        done->result = errorCode;
        if (SUCCEEDED(errorCode)) done->object.keep(controller);
        return S_OK;
      });
  HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.get());
  if (FAILED(hr)) return comError("create the web view", hr);
  if (!pumpUntil([&] { return done->completed || done_; }, kCreateTimeoutMs)) {
    return Error::make("create the web view: no answer");
  }
  if (FAILED(done->result)) return comError("create the web view", done->result);
  if (!done->object) return Error::make("create the web view: no controller");
  controller_ = std::move(done->object);
  hr = controller_->get_CoreWebView2(view_.receive());
  if (FAILED(hr) || !view_) return comError("create the web view", FAILED(hr) ? hr : E_POINTER);
  return {};
}

Error WebView2Window::applySettings(bool debug) {
  ComRef<wv2::ICoreWebView2Settings> settings;
  HRESULT hr = view_->get_Settings(settings.receive());
  if (FAILED(hr) || !settings) return comError("web view settings", FAILED(hr) ? hr : E_POINTER);
  BOOL debugOn = debug ? TRUE : FALSE;
  for (HRESULT r :
       {settings->put_AreDefaultContextMenusEnabled(debugOn),
        settings->put_AreDevToolsEnabled(debugOn), settings->put_IsWebMessageEnabled(TRUE),
        // A fixed-size card: zooming would cut it off.
        settings->put_IsZoomControlEnabled(FALSE), settings->put_IsStatusBarEnabled(FALSE)}) {
    if (FAILED(r)) return comError("web view settings", r);
  }
  return {};
}

Error WebView2Window::addHandlers() {
  auto onMessage = makeHandler<MessageHandler>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        messageReceived(args);
        return S_OK;
      });
  HRESULT hr = view_->add_WebMessageReceived(onMessage.get(), &messageToken_);
  if (FAILED(hr)) return comError("web view messages", hr);
  auto onLoaded = makeHandler<NavigationHandler>(
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        if (!args || FAILED(args->get_IsSuccess(&success))) success = FALSE;
        pageLoaded(success != FALSE);
        return S_OK;
      });
  hr = view_->add_NavigationCompleted(onLoaded.get(), &navigationToken_);
  if (FAILED(hr)) {
    view_->remove_WebMessageReceived(messageToken_);
    return comError("web view navigation", hr);
  }
  handlersAdded_ = true;
  return {};
}

void WebView2Window::messageReceived(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR text = nullptr;
  // Anything but a string (E_INVALIDARG) names no host function.
  if (!args || FAILED(args->TryGetWebMessageAsString(&text)) || !text) return;
  std::string name = narrow(text);
  CoTaskMemFree(text);
  auto found = bindings_.find(name);
  if (found != bindings_.end()) found->second();
}

void WebView2Window::pageLoaded(bool success) {
  if (shown_) return;
  if (!success) {
    done_ = true;
    return;
  }
  shown_ = true;
  ShowWindow(window_, SW_SHOWNORMAL);
  if (onShown_) onShown_();
}

void WebView2Window::fitBounds() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

void WebView2Window::setSize(int width, int height, SizeHint hint) {
  pageWidth_ = width;
  pageHeight_ = height;
  UINT flags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
  if (hint == SizeHint::kFixed) {
    LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    SetWindowLongPtrW(window_, GWL_STYLE,
                      style & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX));
    flags |= SWP_FRAMECHANGED;
  }
  SIZE outer = outerSizeFor(window_, width, height);
  SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, flags);
  fitBounds();
}

Error WebView2Window::bind(const std::string& name, std::function<void()> callback) {
  if (!isScriptIdentifier(name)) return Error::make("bind: not a function name: " + name);
  auto done = std::make_shared<Completion<IUnknown>>();
  auto handler = makeHandler<ScriptHandler>([done](HRESULT errorCode, LPCWSTR) {
    done->completed = true;
    done->result = errorCode;
    return S_OK;
  });
  HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(widen(hostFunctionScript(name)).c_str(),
                                                          handler.get());
  if (FAILED(hr)) return comError("bind " + name, hr);
  // The script is in place only once its completion has run.
  if (!pumpUntil([&] { return done->completed || done_; }, kScriptTimeoutMs)) {
    return Error::make("bind " + name + ": no answer");
  }
  if (FAILED(done->result)) return comError("bind " + name, done->result);
  bindings_[name] = std::move(callback);
  return {};
}

void WebView2Window::setHtml(const std::string& html) {
  // A page that cannot be set never shows: run() then returns at once.
  if (FAILED(view_->NavigateToString(widen(html).c_str()))) done_ = true;
}

void WebView2Window::run() {
  MSG msg;
  while (!done_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void WebView2Window::terminate() {
  done_ = true;
  // Wakes run() when called from outside a message.
  if (window_) PostMessageW(window_, WM_NULL, 0, 0);
}

LRESULT CALLBACK WebView2Window::windowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->handle(hwnd, msg, wparam, lparam) : DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT WebView2Window::handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SIZE:
      if (controller_) controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
      fitBounds();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // The close box, Alt+F4 or the system menu: the card was seen and dismissed.
      done_ = true;
      window_ = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::unique_ptr<WebView> createWebView(const WebViewOptions& options, std::string* whyNot) {
  if (runsAboveStandardUser()) dropRuntimeOverrides();
  Result<std::wstring> dll = findRuntimeClientDll();
  Error err = dll.err;
  auto view = std::make_unique<WebView2Window>(options.onShown);
  if (!err) err = view->open(options, dll.value);
  if (!err) return view;
  if (whyNot) *whyNot = err.message();
  return nullptr;
}

Result<WebRuntime> findWebRuntime() {
  Result<std::wstring> dll = findRuntimeClientDll();
  if (!dll.ok()) return dll.err;
  // The client library lies at a fixed place under the runtime's folder.
  std::string folder = narrow(dll.value.substr(0, dll.value.size() - wcslen(kClientDll)));
  return WebRuntime{narrow(dll.value), folder, runtimeFolderVersion(folder)};
}

void enterUiApartment() {
  using Fn = HRESULT(WINAPI*)(LPVOID, DWORD);
  // Looked up without throwing: this runs first in every role, and a thread
  // outside an apartment only loses the web card.
  static const Fn coInitializeEx = optionalFunction<Fn>(L"ole32.dll", "CoInitializeEx");
  if (coInitializeEx) static_cast<void>(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

}  // namespace gux
