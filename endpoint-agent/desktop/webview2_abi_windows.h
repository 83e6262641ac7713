// The few WebView2 interfaces the card's host uses, declared by hand: mingw-w64
// ships no WebView2 header. Each interface lists every method up to the last
// one used, in slot order, since only the slot order reaches the runtime;
// parameters of methods the host never calls are left as void*.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace gux::wv2 {

// The runtime fills it through the Token* of an add_* method; the host keeps one per event it
// subscribes to (messages and navigation) and hands the same value back to the matching remove_*
// to drop that handler.
struct Token {  // EventRegistrationToken: passed by value to remove_*
  int64_t value;
};

// Declared ahead because the handler interfaces below name these types in their Invoke parameters
// before the full declarations appear.
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;

// -- handlers the host implements: IUnknown and one Invoke

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The host records errorCode and, only on success with a non-null result, queries result for
  // kIidEnvironment so it holds a reference of its own; the pointer itself is only borrowed for
  // the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The host takes its own reference to result only when errorCode succeeds; a success that brings
  // a null controller still ends in an error.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Fired for each message the page posts; the host reads it as a string and runs the binding of
  // that name, ignoring anything else.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The host uses this call only as the signal that the script is registered; id is ignored and
  // kept nowhere.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  // Only the first successful navigation shows the window; a failure before that ends run(), and a
  // missing args object counts as a failure.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// -- runtime objects the host calls

struct ICoreWebView2Environment : IUnknown {
  // The only method declared, in slot 3 right after IUnknown's three; the host passes its card
  // window as parent and pumps messages until the handler answers or kCreateTimeoutMs passes.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Slots count from 3 because IUnknown fills 0 to 2, so taking out any entry above get_CoreWebView2
// would shift every later call onto the wrong runtime method.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;    // 3
  // Set false on WM_SIZE with SIZE_MINIMIZED and true for any other size change.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;     // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;        // 5
  // fitBounds passes the window's client rectangle, so the view fills the whole client area after
  // each resize and after open().
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;         // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, Token*) = 0;  // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // Called on each WM_MOVE of the card's window.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;     // 23
  // The destructor calls it after removing the event handlers and before releasing the controller
  // and environment.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                 // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;  // 25
};

// The host calls get_Settings, NavigateToString, AddScriptToExecuteOnDocumentCreated and the
// NavigationCompleted and WebMessageReceived add/remove pairs; the other entries hold those at
// their slots.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // setHtml passes the whole page here; if the call fails it sets done_, so run() returns without
  // entering its loop.
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token) = 0;
  // Registered after add_WebMessageReceived in addHandlers; if this one fails, the message handler
  // is removed again so neither stays registered.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* handler, Token* token) = 0;   // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token token) = 0;  // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token) = 0;  // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void*, Token*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void*, Token*) = 0;  // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token) = 0;
  // bind passes the script from hostFunctionScript and pumps messages until this handler reports,
  // up to kScriptTimeoutMs, before recording the binding.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;  // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, Token* token) = 0;   // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token token) = 0;  // 35
};

// The host writes context menus and dev tools from its debug flag, turns web messages on, and
// turns zoom control and the status bar off; any failed put makes open() return an error.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;  // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;  // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;  // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;  // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;              // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;      // 4
  // Fails for a message that is not a string; on success the host narrows the text, then frees it
  // with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;  // 5
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // When this call fails, the host keeps success FALSE and treats the navigation as failed.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

// Interface identifiers of the released SDKs (the 0.9 prereleases used others).
inline constexpr IID kIidEnvironment{
    0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
// Handler::QueryInterface answers its own IID and IUnknown's, adding a reference; every other IID
// gets E_NOINTERFACE and a null pointer.
inline constexpr IID kIidEnvironmentCompletedHandler{
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
inline constexpr IID kIidControllerCompletedHandler{
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
inline constexpr IID kIidWebMessageReceivedHandler{
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
inline constexpr IID kIidAddScriptCompletedHandler{
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
inline constexpr IID kIidNavigationCompletedHandler{
    0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};

// The runtime client DLL's entry (not documented: known from third-party
// loaders). `runtimeType` 0 is the installed runtime; the result arrives
// through `handler`, or as the return value.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    BOOL checkRunningInstance, int runtimeType, LPCWSTR userDataFolder,
    IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Looked up with GetProcAddress in the loaded client DLL; if it is absent, creation fails with an
// error. The host calls it with checkRunningInstance TRUE, runtime type 0, the data folder (or
// null when empty) and no options.
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace gux::wv2
