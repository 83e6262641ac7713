// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll)
// for the Wine tests of the web card. It exports the runtime's entry and
// implements the interfaces the host uses, each vtable laid out slot by slot
// from the published slot order (not from the agent's own declarations), so a
// slot the host gets wrong lands on the wrong function here. It records what
// the host calls into a folder the test reads, and hands the host web messages
// the test writes there, the way the page's script would post them. Its line
// "loaded mode=... path=..." says which copy the host loaded, and the lines
// "override NAME" the runtime's overrides (WEBVIEW2_*) its environment held.
//
//   GUX_STANDIN_DIR    folder: record.txt (one line per call), page.html,
//                      script.js; the test writes post.txt to post a message
//   GUX_STANDIN_MODE   ok (default), entry-fails, environment-fails,
//                      controller-fails, navigation-fails, crash
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

// Event registration token: the add methods fill it through a pointer and the remove methods get
// it back by value. The value they store is the add method's own slot index, so a remove line
// shows which token the host returned.
typedef struct {
  INT64 value;
} Token;

// Every object handed to the host. vtbl comes first, so a pointer to Obj works as a COM interface
// pointer. query accepts iid besides IUnknown, and name labels "unexpected call" lines.
typedef struct Obj {
  void** vtbl;
  const GUID* iid;
  const char* name;
} Obj;

static const GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kIidEnvironment = {
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
static const GUID kIidController = {
    0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
static const GUID kIidWebView = {
    0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
static const GUID kIidSettings = {
    0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
static const GUID kIidMessageArgs = {
    0x0F99A40C, 0xE962, 0x4207, {0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49}};
static const GUID kIidNavigationArgs = {
    0x30D68B7D, 0x20D9, 0x4752, {0xA9, 0xCA, 0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1}};
static const GUID kIidEnvironmentHandler = {
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
static const GUID kIidControllerHandler = {
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
static const GUID kIidMessageHandler = {
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
static const GUID kIidScriptHandler = {
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
static const GUID kIidNavigationHandler = {
    0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};
// No handler should implement this IID. keepHandler asks for it and expects E_NOINTERFACE with the
// out pointer set to NULL.
static const GUID kIidNobody = {
    0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}};

// Each array's size is its interface's slot count. fill gives every slot a function, so a call
// through any of them is recorded rather than jumping to nothing.
static void* envVtbl[8];
static void* controllerVtbl[26];
static void* webViewVtbl[61];
static void* settingsVtbl[21];
static void* messageArgsVtbl[6];
static void* navigationArgsVtbl[6];

// The objects are static and live as long as the DLL. Their AddRef and Release return fixed
// counts, so the host's reference counting never frees them.
static Obj environment = {envVtbl, &kIidEnvironment, "environment"};
static Obj controller = {controllerVtbl, &kIidController, "controller"};
static Obj webView = {webViewVtbl, &kIidWebView, "webview"};
static Obj settings = {settingsVtbl, &kIidSettings, "settings"};
static Obj messageArgs = {messageArgsVtbl, &kIidMessageArgs, "message-args"};
static Obj navigationArgs = {navigationArgsVtbl, &kIidNavigationArgs, "navigation-args"};

static wchar_t dir[MAX_PATH];
// Replaced by GUX_STANDIN_MODE when it fits in 63 characters. modeIs compares whole strings, so an
// unknown mode acts like ok.
static char mode[64] = "ok";
// The window given to createController. putBounds and the navigation line read its size, style and
// visibility.
static HWND parent;
// Each pointer holds one reference taken by keepHandler. The three completion handlers are cleared
// and released after their single Invoke. The message and navigation handlers stay until their
// remove call or close.
static void* environmentHandler;
static void* controllerHandler;
static void* scriptHandler;
static void* messageHandler;
static void* navigationHandler;
// Text of the last post.txt, filled by pollPosted and handed out by the message-args getters.
static wchar_t posted[4096];
// FIFO of completions for tick to run. later appends while fewer than eight are queued.
static enum { kNone, kEnvironment, kController, kScript, kNavigation } pending[8];
static int pendingCount;
// Set by a navigation completion unless the mode is navigation-fails. Only then does tick poll for
// post.txt.
static int navigated;

// ---- recording

static void pathIn(wchar_t* out, const wchar_t* name) {
  // Copies at most MAX_PATH-32 characters of dir, leaving room for the separator and the short
  // file name.
  lstrcpynW(out, dir, MAX_PATH - 32);
  lstrcatW(out, L"\\");
  lstrcatW(out, name);
}

static void writeBytes(const wchar_t* name, const char* data, DWORD size, DWORD disposition) {
  wchar_t path[MAX_PATH];
  pathIn(path, name);
  // OPEN_ALWAYS with FILE_APPEND_DATA appends at the end of the file. Any other disposition, such
  // as CREATE_ALWAYS, writes the file from the start. A file that cannot be opened is skipped
  // without a record.
  HANDLE f = CreateFileW(path, disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                         FILE_SHARE_READ, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(f, data, size, &written, NULL);
  CloseHandle(f);
}

// A null string becomes "null". A failed conversion, such as one that does not fit in size bytes,
// becomes the empty string.
static void utf8(const wchar_t* text, char* out, int size) {
  if (!text) {
    lstrcpynA(out, "null", size);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
  if (n == 0) out[0] = 0;
}

static void record(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  // The length is capped two bytes below the buffer so the appended newline stays inside it. Each
  // call adds one line to record.txt.
  int n = vsnprintf(line, sizeof line - 2, format, args);
  va_end(args);
  if (n < 0 || n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  writeBytes(L"record.txt", line, (DWORD)n, OPEN_ALWAYS);
}

static void writeText(const wchar_t* name, const wchar_t* text) {
  // The first call measures the UTF-8 size including the terminator. The write drops that
  // terminator, and a failed conversion writes an empty file.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* bytes = HeapAlloc(GetProcessHeap(), 0, size > 0 ? size : 1);
  if (!bytes) return;
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL);
  writeBytes(name, bytes, size > 0 ? (DWORD)size - 1 : 0, CREATE_ALWAYS);
  HeapFree(GetProcessHeap(), 0, bytes);
}

static int modeIs(const char* name) {
  return strcmp(mode, name) == 0;
}

// ---- calling the host's handlers (slot 3 is Invoke)

typedef HRESULT(STDMETHODCALLTYPE* QueryFn)(void*, const GUID*, void**);
typedef ULONG(STDMETHODCALLTYPE* RefFn)(void*);
typedef HRESULT(STDMETHODCALLTYPE* InvokeResultFn)(void*, HRESULT, void*);
typedef HRESULT(STDMETHODCALLTYPE* InvokeSenderFn)(void*, void*, void*);

// Reads the vtable pointer at the start of a COM object and returns entry slot. Slots 0, 1 and 2
// are QueryInterface, AddRef and Release.
static void* slotOf(void* object, int slot) {
  return (*(void***)object)[slot];
}
static void addRef(void* object) {
  ((RefFn)slotOf(object, 1))(object);
}
static void release(void* object) {
  ((RefFn)slotOf(object, 2))(object);
}

// Keeps a handler as the runtime does, after checking it answers QueryInterface.
static void* keepHandler(void* handler, const GUID* iid, const char* what) {
  // A null handler is recorded and yields NULL, and every caller then returns E_INVALIDARG without
  // queuing a completion.
  if (!handler) {
    record("handler %s null", what);
    return NULL;
  }
  void* same = NULL;
  // other starts non-null, so a QueryInterface that leaves the out pointer untouched on failure is
  // recorded as bad.
  void* other = (void*)1;
  HRESULT own = ((QueryFn)slotOf(handler, 0))(handler, iid, &same);
  HRESULT nobody = ((QueryFn)slotOf(handler, 0))(handler, &kIidNobody, &other);
  record("handler %s qi %s", what,
         own == S_OK && same == handler && nobody == E_NOINTERFACE && other == NULL ? "ok" : "bad");
  // The reference the successful QueryInterface added is given back. The AddRef below is the one
  // reference this DLL keeps and later releases.
  if (own == S_OK && same) release(same);
  addRef(handler);
  return handler;
}

// ---- generic slots

static HRESULT STDMETHODCALLTYPE query(Obj* self, const GUID* iid, void** out) {
  // Answers only IUnknown and the object's own IID, returning the object itself without adding a
  // reference, which suits the static objects.
  if (IsEqualGUID(iid, &kIidUnknown) || IsEqualGUID(iid, self->iid)) {
    *out = self;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE addRefStatic(Obj* self) {
  (void)self;
  return 2;
}
static ULONG STDMETHODCALLTYPE releaseStatic(Obj* self) {
  (void)self;
  return 1;
}
// Fills every slot that is not implemented. The record names the object, so a call the host makes
// through a wrong slot shows up in record.txt.
static HRESULT STDMETHODCALLTYPE unexpected(Obj* self) {
  record("unexpected call on %s", self->name);
  return E_NOTIMPL;
}

// Sets the three IUnknown slots, then unexpected from slot 3 up to slots-1. setUp then overwrites
// the slots it implements.
static void fill(void** vtbl, int slots) {
  vtbl[0] = (void*)query;
  vtbl[1] = (void*)addRefStatic;
  vtbl[2] = (void*)releaseStatic;
  for (int i = 3; i < slots; ++i) vtbl[i] = (void*)unexpected;
}

// ---- asynchronous completions, run from the host's message pump

static void later(int what) {
  // With eight completions already queued, further ones are dropped without a record.
  if (pendingCount < 8) pending[pendingCount++] = what;
}

static void pollPosted(void) {
  wchar_t path[MAX_PATH];
  pathIn(path, L"post.txt");
  // Opened without sharing, so the open fails while the test still holds the file, and the next
  // tick tries again. The file is deleted after reading, so each post is delivered once.
  HANDLE f = CreateFileW(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  char bytes[4096];
  DWORD n = 0;
  ReadFile(f, bytes, sizeof bytes - 1, &n, NULL);
  CloseHandle(f);
  DeleteFileW(path);
  bytes[n] = 0;
  // At most 4095 UTF-16 units are converted, keeping room for the terminator. An empty file gives
  // an empty message.
  int len = MultiByteToWideChar(CP_UTF8, 0, bytes, (int)n, posted, 4095);
  posted[len] = 0;
  record("post %s", bytes);
  // The host's handler receives webView as sender and messageArgs as arguments, and reads posted
  // back through the args getters.
  if (messageHandler) {
    ((InvokeSenderFn)slotOf(messageHandler, 3))(messageHandler, &webView, &messageArgs);
  }
  record("post done");
}

// SetTimer with no window calls this every 20 ms from the message loop of the thread that called
// the entry. Each tick runs at most one queued completion, oldest first. With none queued, and
// once a navigation has completed, it polls for post.txt instead.
static void CALLBACK tick(HWND hwnd, UINT msg, UINT_PTR id, DWORD time) {
  (void)hwnd;
  (void)msg;
  (void)id;
  (void)time;
  if (pendingCount == 0) {
    if (navigated) pollPosted();
    return;
  }
  int what = pending[0];
  // Shifts the rest of the queue down one place. With three queued, pending[0] is taken, two
  // entries move, and the count becomes 2.
  memmove(pending, pending + 1, sizeof pending[0] * (size_t)--pendingCount);
  void* handler;
  switch (what) {
    case kEnvironment:
      handler = environmentHandler;
      // The field is cleared before Invoke and the local copy is released afterwards, so a request
      // the host makes from inside the callback can store its own handler.
      environmentHandler = NULL;
      // In this mode the host gets a failure HRESULT and no environment, and no controller is ever
      // requested.
      if (modeIs("environment-fails")) {
        ((InvokeResultFn)slotOf(handler, 3))(handler, (HRESULT)0x80070002, NULL);
      } else {
        ((InvokeResultFn)slotOf(handler, 3))(handler, S_OK, &environment);
      }
      release(handler);
      break;
    case kController:
      handler = controllerHandler;
      controllerHandler = NULL;
      if (modeIs("controller-fails")) {
        ((InvokeResultFn)slotOf(handler, 3))(handler, E_FAIL, NULL);
      } else {
        ((InvokeResultFn)slotOf(handler, 3))(handler, S_OK, &controller);
      }
      release(handler);
      break;
    case kScript:
      handler = scriptHandler;
      // The script completion's result argument is the id string "script-1".
      scriptHandler = NULL;
      ((InvokeResultFn)slotOf(handler, 3))(handler, S_OK, (void*)L"script-1");
      release(handler);
      break;
    case kNavigation:
      if (navigationHandler) {
        ((InvokeSenderFn)slotOf(navigationHandler, 3))(navigationHandler, &webView,
                                                       &navigationArgs);
      }
      // Set even when no navigation handler was registered, so polling for posts starts either
      // way.
      navigated = !modeIs("navigation-fails");
      record("navigation-completed visible=%d", parent && IsWindowVisible(parent) ? 1 : 0);
      break;
  }
}

// ---- ICoreWebView2Environment

static HRESULT STDMETHODCALLTYPE createController(Obj* self, HWND parentWindow, void* handler) {
  (void)self;
  // Records the parent's class, title and visibility as they are at creation, then queues the
  // controller completion. A null handler yields E_INVALIDARG and nothing is queued.
  parent = parentWindow;
  wchar_t cls[128] = L"", title[256] = L"";
  char cls8[256], title8[512];
  GetClassNameW(parentWindow, cls, 128);
  GetWindowTextW(parentWindow, title, 256);
  utf8(cls, cls8, sizeof cls8);
  utf8(title, title8, sizeof title8);
  record("controller class=%s title=%s visible=%d", cls8, title8,
         IsWindowVisible(parentWindow) ? 1 : 0);
  controllerHandler = keepHandler(handler, &kIidControllerHandler, "controller");
  if (!controllerHandler) return E_INVALIDARG;
  later(kController);
  return S_OK;
}

// ---- ICoreWebView2Controller

static HRESULT STDMETHODCALLTYPE putIsVisible(Obj* self, BOOL visible) {
  (void)self;
  record("controller-visible %d", visible);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE putBounds(Obj* self, RECT bounds) {
  (void)self;
  // Records the bounds the host asked for next to the parent's real client size, frame styles and
  // DPI.
  RECT client = {0, 0, 0, 0};
  GetClientRect(parent, &client);
  LONG_PTR style = GetWindowLongPtrW(parent, GWL_STYLE);
  typedef UINT(WINAPI * DpiFn)(HWND);
  // GetDpiForWindow is looked up at run time; when user32 lacks it, the DPI is recorded as 0.
  DpiFn dpiFor = (DpiFn)(void*)GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  record(
      "bounds %ld %ld %ld %ld client %ld %ld thickframe=%d maximizebox=%d minimizebox=%d "
      "sysmenu=%d dpi=%u",
      bounds.left, bounds.top, bounds.right, bounds.bottom, client.right, client.bottom,
      (style & WS_THICKFRAME) != 0, (style & WS_MAXIMIZEBOX) != 0, (style & WS_MINIMIZEBOX) != 0,
      (style & WS_SYSMENU) != 0, dpiFor ? dpiFor(parent) : 0);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE notifyPositionChanged(Obj* self) {
  (void)self;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE closeController(Obj* self) {
  (void)self;
  record("close");
  // Drops the message and navigation references, so later posts find no handler. navigated stays
  // set, so posts are still read and recorded.
  if (messageHandler) release(messageHandler);
  if (navigationHandler) release(navigationHandler);
  messageHandler = navigationHandler = NULL;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE getCoreWebView2(Obj* self, void** out) {
  (void)self;
  *out = &webView;
  return S_OK;
}

// ---- ICoreWebView2

static HRESULT STDMETHODCALLTYPE getSettings(Obj* self, void** out) {
  (void)self;
  *out = &settings;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE navigateToString(Obj* self, LPCWSTR html) {
  (void)self;
  // Crash mode faults by writing through a null pointer, taking down the process that loaded this
  // DLL.
  if (modeIs("crash")) *(volatile int*)0 = 1;
  writeText(L"page.html", html);
  // Records the page length in UTF-16 units; the page text itself goes to page.html. The
  // navigation completion is queued for a later tick.
  record("navigate %d", lstrlenW(html));
  later(kNavigation);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE addNavigationCompleted(Obj* self, void* handler, Token* token) {
  (void)self;
  navigationHandler = keepHandler(handler, &kIidNavigationHandler, "navigation");
  // The token is written even when keepHandler fails.
  token->value = 15;
  return navigationHandler ? S_OK : E_INVALIDARG;
}

static HRESULT STDMETHODCALLTYPE removeNavigationCompleted(Obj* self, Token token) {
  (void)self;
  record("remove-navigation %d", (int)token.value);
  if (navigationHandler) release(navigationHandler);
  navigationHandler = NULL;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE addScript(Obj* self, LPCWSTR script, void* handler) {
  (void)self;
  writeText(L"script.js", script);
  record("script");
  // The script text is saved and recorded before the handler is checked, so those lines appear
  // even when E_INVALIDARG is returned.
  scriptHandler = keepHandler(handler, &kIidScriptHandler, "script");
  if (!scriptHandler) return E_INVALIDARG;
  later(kScript);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE addWebMessageReceived(Obj* self, void* handler, Token* token) {
  (void)self;
  messageHandler = keepHandler(handler, &kIidMessageHandler, "message");
  token->value = 34;
  return messageHandler ? S_OK : E_INVALIDARG;
}

static HRESULT STDMETHODCALLTYPE removeWebMessageReceived(Obj* self, Token token) {
  (void)self;
  record("remove-message %d", (int)token.value);
  if (messageHandler) release(messageHandler);
  messageHandler = NULL;
  return S_OK;
}

// ---- ICoreWebView2Settings: slots 3..20 are get/put pairs

static const char* const kSettingNames[] = {
    "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"};

// Generates one setting pair: the getter always reports TRUE, and the putter records the setting's
// name from kSettingNames[i] with the value the host set.
#define SETTING(i)                                                         \
  static HRESULT STDMETHODCALLTYPE getSetting##i(Obj* self, BOOL* value) { \
    (void)self;                                                            \
    *value = TRUE;                                                         \
    return S_OK;                                                           \
  }                                                                        \
  static HRESULT STDMETHODCALLTYPE putSetting##i(Obj* self, BOOL value) {  \
    (void)self;                                                            \
    record("setting %s=%d", kSettingNames[i], value);                      \
    return S_OK;                                                           \
  }
SETTING(0)
SETTING(1)
SETTING(2)
SETTING(3)
SETTING(4)
SETTING(5)
SETTING(6)
SETTING(7)
SETTING(8)

// ---- event arguments

static LPWSTR copyOut(const wchar_t* text) {
  // Returns a CoTaskMemAlloc copy, which the caller frees. When allocation fails the result is
  // NULL, but the getters still return S_OK.
  size_t bytes = ((size_t)lstrlenW(text) + 1) * sizeof(wchar_t);
  LPWSTR out = CoTaskMemAlloc(bytes);
  if (out) memcpy(out, text, bytes);
  return out;
}

static HRESULT STDMETHODCALLTYPE messageSource(Obj* self, LPWSTR* out) {
  (void)self;
  *out = copyOut(L"about:blank");
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE messageAsJson(Obj* self, LPWSTR* out) {
  (void)self;
  // The JSON form is the posted text between double quotes, copied as is. 4100 units hold the
  // 4095-unit maximum, two quotes and the terminator.
  wchar_t json[4100] = L"\"";
  lstrcatW(json, posted);
  lstrcatW(json, L"\"");
  *out = copyOut(json);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE messageAsString(Obj* self, LPWSTR* out) {
  (void)self;
  *out = copyOut(posted);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE navigationSuccess(Obj* self, BOOL* out) {
  (void)self;
  *out = modeIs("navigation-fails") ? FALSE : TRUE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE navigationStatus(Obj* self, int* out) {
  (void)self;
  *out = modeIs("navigation-fails") ? 12 : 0;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE navigationId(Obj* self, UINT64* out) {
  (void)self;
  *out = 1;
  return S_OK;
}

// Runs from DllMain, so every vtable is complete before the host can call the entry. Slot numbers
// follow the published order; for example, controller slot 4 is put_IsVisible and slot 25 is
// get_CoreWebView2.
static void setUp(void) {
  fill(envVtbl, 8);
  envVtbl[3] = (void*)createController;
  fill(controllerVtbl, 26);
  controllerVtbl[4] = (void*)putIsVisible;
  controllerVtbl[6] = (void*)putBounds;
  controllerVtbl[23] = (void*)notifyPositionChanged;
  controllerVtbl[24] = (void*)closeController;
  controllerVtbl[25] = (void*)getCoreWebView2;
  fill(webViewVtbl, 61);
  webViewVtbl[3] = (void*)getSettings;
  webViewVtbl[6] = (void*)navigateToString;
  webViewVtbl[15] = (void*)addNavigationCompleted;
  webViewVtbl[16] = (void*)removeNavigationCompleted;
  webViewVtbl[27] = (void*)addScript;
  webViewVtbl[34] = (void*)addWebMessageReceived;
  webViewVtbl[35] = (void*)removeWebMessageReceived;
  fill(settingsVtbl, 21);
  void* getters[] = {getSetting0, getSetting1, getSetting2, getSetting3, getSetting4,
                     getSetting5, getSetting6, getSetting7, getSetting8};
  void* putters[] = {putSetting0, putSetting1, putSetting2, putSetting3, putSetting4,
                     putSetting5, putSetting6, putSetting7, putSetting8};
  // Setting i takes getter slot 3+2i and putter slot 4+2i. For example, i=8 uses slots 19 and 20,
  // the last two of 21.
  for (int i = 0; i < 9; ++i) {
    settingsVtbl[3 + 2 * i] = getters[i];
    settingsVtbl[4 + 2 * i] = putters[i];
  }
  fill(messageArgsVtbl, 6);
  messageArgsVtbl[3] = (void*)messageSource;
  messageArgsVtbl[4] = (void*)messageAsJson;
  messageArgsVtbl[5] = (void*)messageAsString;
  fill(navigationArgsVtbl, 6);
  navigationArgsVtbl[3] = (void*)navigationSuccess;
  navigationArgsVtbl[4] = (void*)navigationStatus;
  navigationArgsVtbl[5] = (void*)navigationId;
}

// ---- the entry

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL checkRunningInstance, int runtimeType,
                                                LPCWSTR userDataFolder, void* options,
                                                void* handler) {
  char folder[MAX_PATH * 3];
  utf8(userDataFolder, folder, sizeof folder);
  // Records the arguments before anything else, so even entry-fails leaves an entry line.
  record("entry check=%d type=%d folder=%s options=%s", checkRunningInstance, runtimeType, folder,
         options ? "set" : "null");
  if (modeIs("entry-fails")) return E_FAIL;
  // Creates the user data folder and an empty "Local State" file in it. A failed create is
  // ignored.
  if (userDataFolder) {
    // As the runtime does: the profile fills with files of its own.
    CreateDirectoryW(userDataFolder, NULL);
    wchar_t file[MAX_PATH];
    lstrcpynW(file, userDataFolder, MAX_PATH - 16);
    lstrcatW(file, L"\\Local State");
    HANDLE f = CreateFileW(file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  environmentHandler = keepHandler(handler, &kIidEnvironmentHandler, "environment");
  if (!environmentHandler) return E_INVALIDARG;
  later(kEnvironment);
  // Each successful entry call starts a further 20 ms thread timer. Completions run only while the
  // calling thread dispatches messages.
  SetTimer(NULL, 0, 20, tick);
  return S_OK;
}

// The runtime's overrides this process's environment holds when the host
// loads the runtime, one line each: "override NAME".
static void recordOverrides(void) {
  // The block is a run of NUL-terminated strings ending with an empty one. The search for '='
  // starts one character in, because some entries begin with '='. Only the name is recorded, and
  // it is matched to WEBVIEW2_ without regard to case.
  wchar_t* strings = GetEnvironmentStringsW();
  if (!strings) return;
  for (const wchar_t* p = strings; *p; p += lstrlenW(p) + 1) {
    char entry[512];
    utf8(p, entry, sizeof entry);
    char* eq = strchr(entry + 1, '=');
    if (eq) *eq = 0;
    if (_strnicmp(entry, "WEBVIEW2_", 9) == 0) record("override %s", entry);
  }
  FreeEnvironmentStringsW(strings);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  // Setup runs once, at process attach; thread and detach notifications do nothing.
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DWORD n = GetEnvironmentVariableW(L"GUX_STANDIN_DIR", dir, MAX_PATH);
  // GetEnvironmentVariableW returns the size it needs when the buffer is too small, so n >=
  // MAX_PATH means the value did not fit.
  if (n == 0 || n >= MAX_PATH) lstrcpyW(dir, L"C:\\");
  char m[64];
  n = GetEnvironmentVariableA("GUX_STANDIN_MODE", m, sizeof m);
  if (n > 0 && n < sizeof m) lstrcpyA(mode, m);
  setUp();
  // Which copy the host loaded: the path runs to the end of the line.
  wchar_t self16[MAX_PATH];
  char self8[MAX_PATH * 3];
  DWORD len = GetModuleFileNameW(self, self16, MAX_PATH);
  // A failed or truncated module path is recorded as "null".
  utf8(len > 0 && len < MAX_PATH ? self16 : NULL, self8, sizeof self8);
  record("loaded mode=%s path=%s", mode, self8);
  recordOverrides();
  return TRUE;
}
