#include <windows.h>

#include "base/text.h"
#include "base/win/winfn_windows.h"
#include "desktop/dialog.h"
#include "desktop/dialog_layout.h"
#include "desktop/winui.h"

namespace gux {

namespace {

constexpr wchar_t kClassName[] = L"GuxAgentDialog";
constexpr COLORREF kBrandGreen = 0x6B9F7F;  // #7f9f6b
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kMessageGrey = 0x303030;
constexpr int kOkId = 1;

// What the window paints; set before the window exists, then only read.
std::wstring brandMsg;
HBRUSH brandBrush = nullptr;
// The layout for the window's DPI and the font made for it; the process is
// per-monitor DPI aware, so every size is in physical pixels.
DialogLayout brandLayout = dialogLayout(kDesignDpi);
HFONT brandFont = nullptr;
HWND okButton = nullptr;

// The window procedure's functions, looked up before the window exists.
GUX_WINFN(L"user32.dll", PostQuitMessage);
GUX_WINFN(L"user32.dll", BeginPaint);
GUX_WINFN(L"user32.dll", EndPaint);
GUX_WINFN(L"user32.dll", FillRect);
GUX_WINFN(L"user32.dll", DrawTextW);
GUX_WINFN(L"user32.dll", DestroyWindow);
GUX_WINFN(L"user32.dll", DefWindowProcW);
GUX_WINFN(L"user32.dll", SetWindowPos);
GUX_WINFN(L"user32.dll", MoveWindow);
GUX_WINFN(L"user32.dll", SendMessageW);
GUX_WINFN(L"user32.dll", InvalidateRect);
GUX_WINFN(L"user32.dll", GetDC);
GUX_WINFN(L"user32.dll", ReleaseDC);
GUX_WINFN(L"gdi32.dll", SetTextColor);
GUX_WINFN(L"gdi32.dll", SetBkMode);
GUX_WINFN(L"gdi32.dll", SelectObject);
GUX_WINFN(L"gdi32.dll", DeleteObject);
GUX_WINFN(L"gdi32.dll", GetStockObject);
GUX_WINFN(L"gdi32.dll", GetObjectW);
GUX_WINFN(L"gdi32.dll", CreateFontIndirectW);
GUX_WINFN(L"gdi32.dll", GetDeviceCaps);

void resolveWindowProcFunctions() {
  PostQuitMessage.resolve();
  BeginPaint.resolve();
  EndPaint.resolve();
  FillRect.resolve();
  DrawTextW.resolve();
  DestroyWindow.resolve();
  DefWindowProcW.resolve();
  SetWindowPos.resolve();
  MoveWindow.resolve();
  SendMessageW.resolve();
  InvalidateRect.resolve();
  GetDC.resolve();
  ReleaseDC.resolve();
  SetTextColor.resolve();
  SetBkMode.resolve();
  SelectObject.resolve();
  DeleteObject.resolve();
  GetStockObject.resolve();
  GetObjectW.resolve();
  CreateFontIndirectW.resolve();
  GetDeviceCaps.resolve();
}

// A user32 function that older systems lack (GetDpiForWindow and
// GetDpiForSystem came with Windows 10 1607); null when it is not there.
FARPROC optionalUser32(const char* name) {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return user32 ? GetProcAddress(user32, name) : nullptr;
}

// The screen's DPI as the device context reports it.
int screenDcDpi() {
  HDC screen = GetDC(nullptr);
  if (!screen) return kDesignDpi;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi;
}

int systemDpi() {
  using Fn = UINT(WINAPI*)();
  static auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(optionalUser32("GetDpiForSystem")));
  const int dpi = fn ? static_cast<int>(fn()) : 0;
  return dpi > 0 ? dpi : screenDcDpi();
}

// The DPI of the monitor the window is on.
int windowDpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  static auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(optionalUser32("GetDpiForWindow")));
  const int dpi = fn ? static_cast<int>(fn(hwnd)) : 0;
  return dpi > 0 ? dpi : systemDpi();
}

// The device context's default font, the system font, in the layout's cell.
HFONT createBrandFont(const DialogLayout& layout) {
  LOGFONTW font{};
  GetObjectW(GetStockObject(SYSTEM_FONT), sizeof font, &font);
  font.lfHeight = layout.fontHeight;
  font.lfWidth = layout.fontWidth;
  return CreateFontIndirectW(&font);
}

// Takes the layout for `dpi`: a new font for the texts and the button, the
// button moved. The window's own size is the caller's.
void applyLayout(int dpi) {
  brandLayout = dialogLayout(dpi);
  HFONT old = brandFont;
  brandFont = createBrandFont(brandLayout);
  if (okButton) {
    const LayoutRect& b = brandLayout.okButton;
    MoveWindow(okButton, b.left, b.top, b.width(), b.height(), TRUE);
    SendMessageW(okButton, WM_SETFONT, reinterpret_cast<WPARAM>(brandFont), TRUE);
  }
  if (old) DeleteObject(old);
}

void releaseLayout() {
  if (brandFont) DeleteObject(brandFont);
  brandFont = nullptr;
  okButton = nullptr;
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(hwnd, &ps);
  const DialogLayout& l = brandLayout;
  RECT band{l.band.left, l.band.top, l.band.right, l.band.bottom};
  FillRect(dc, &band, brandBrush);
  HGDIOBJ oldFont = brandFont ? SelectObject(dc, brandFont) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kWhite);
  RECT heading{l.heading.left, l.heading.top, l.heading.right, l.heading.bottom};
  DrawTextW(dc, L"Gux Agent", -1, &heading, DT_SINGLELINE | DT_VCENTER);
  SetTextColor(dc, kMessageGrey);
  RECT body{l.message.left, l.message.top, l.message.right, l.message.bottom};
  // DT_NOPREFIX: an "&" in an error text is shown, not taken for a mnemonic.
  DrawTextW(dc, brandMsg.c_str(), -1, &body, DT_WORDBREAK | DT_NOPREFIX);
  if (oldFont) SelectObject(dc, oldFont);
  EndPaint(hwnd, &ps);
}

// Moved to a screen of another DPI: lay out anew and take the rectangle the
// system suggests for it.
void onDpiChanged(HWND hwnd, WPARAM wparam, LPARAM lparam) {
  applyLayout(HIWORD(wparam));
  const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
  SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
               suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

LRESULT CALLBACK brandedWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_DPICHANGED:
      onDpiChanged(hwnd, wparam, lparam);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == kOkId) DestroyWindow(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

// Centred on the primary screen at the layout's size.
POINT centredOrigin(int screenWidth, int screenHeight) {
  return {(screenWidth - brandLayout.width) / 2, (screenHeight - brandLayout.height) / 2};
}

// The web card, then the native window, then the plain box.
const NoticeSteps& windowsNoticeSteps() {
  static const NoticeSteps steps{showWebviewDialog, showBrandedDialog, messageBoxRaw};
  return steps;
}

}  // namespace

bool showBrandedDialog(const std::string& title, const std::string& message) {
  GUX_WINFN(L"user32.dll", RegisterClassExW);
  GUX_WINFN(L"user32.dll", CreateWindowExW);
  GUX_WINFN(L"user32.dll", ShowWindow);
  GUX_WINFN(L"user32.dll", UpdateWindow);
  GUX_WINFN(L"user32.dll", GetMessageW);
  GUX_WINFN(L"user32.dll", TranslateMessage);
  GUX_WINFN(L"user32.dll", DispatchMessageW);
  GUX_WINFN(L"user32.dll", LoadCursorW);
  GUX_WINFN(L"user32.dll", GetSystemMetrics);
  GUX_WINFN(L"gdi32.dll", CreateSolidBrush);
  GUX_WINFN(L"kernel32.dll", GetModuleHandleW);

  resolveWindowProcFunctions();
  brandMsg = widen(message);
  brandBrush = CreateSolidBrush(kBrandGreen);
  HBRUSH white = CreateSolidBrush(kWhite);

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = brandedWindowProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = white;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) return false;

  // Sized for the system DPI first; the monitor the window lands on may differ.
  applyLayout(systemDpi());
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  POINT origin = centredOrigin(screenWidth, screenHeight);
  std::wstring caption = widen(title);
  HWND hwnd = CreateWindowExW(0, kClassName, caption.c_str(), WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                              origin.x, origin.y, brandLayout.width, brandLayout.height, nullptr,
                              nullptr, module, nullptr);
  if (!hwnd) {
    releaseLayout();
    return false;
  }
  const LayoutRect& b = brandLayout.okButton;
  okButton = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, b.left,
                             b.top, b.width(), b.height(), hwnd,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOkId)), module, nullptr);
  if (okButton) SendMessageW(okButton, WM_SETFONT, reinterpret_cast<WPARAM>(brandFont), FALSE);
  if (const int dpi = windowDpi(hwnd); dpi != systemDpi()) {
    applyLayout(dpi);
    origin = centredOrigin(screenWidth, screenHeight);
    SetWindowPos(hwnd, nullptr, origin.x, origin.y, brandLayout.width, brandLayout.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  // No dialog-box key handling: Enter and Escape leave the window open.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  releaseLayout();
  return true;
}

void brandedNotify(const std::string& title, const std::string& message) {
  runNoticeChain(windowsNoticeSteps(), title, message);
}

}  // namespace gux
