#include <windows.h>

#include "base/text.h"
#include "base/win/winfn_windows.h"
#include "desktop/dialog.h"
#include "desktop/winui.h"

namespace gux {

namespace {

constexpr wchar_t kClassName[] = L"GuxAgentDialog";
constexpr COLORREF kBrandGreen = 0x6B9F7F;  // #7f9f6b
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kMessageGrey = 0x303030;
constexpr int kWidth = 440;
constexpr int kHeight = 210;
constexpr int kOkId = 1;

// What the window paints; set before the window exists, then only read.
std::wstring brandMsg;
HBRUSH brandBrush = nullptr;

// The window procedure's functions, looked up before the window exists.
GUX_WINFN(L"user32.dll", PostQuitMessage);
GUX_WINFN(L"user32.dll", BeginPaint);
GUX_WINFN(L"user32.dll", EndPaint);
GUX_WINFN(L"user32.dll", FillRect);
GUX_WINFN(L"user32.dll", DrawTextW);
GUX_WINFN(L"user32.dll", DestroyWindow);
GUX_WINFN(L"user32.dll", DefWindowProcW);
GUX_WINFN(L"gdi32.dll", SetTextColor);
GUX_WINFN(L"gdi32.dll", SetBkMode);

void resolveWindowProcFunctions() {
  PostQuitMessage.resolve();
  BeginPaint.resolve();
  EndPaint.resolve();
  FillRect.resolve();
  DrawTextW.resolve();
  DestroyWindow.resolve();
  DefWindowProcW.resolve();
  SetTextColor.resolve();
  SetBkMode.resolve();
}

LRESULT CALLBACK brandedWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      RECT band{0, 0, kWidth, 56};
      FillRect(dc, &band, brandBrush);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, kWhite);
      RECT heading{20, 0, kWidth, 56};
      DrawTextW(dc, L"Gux Agent", -1, &heading, DT_SINGLELINE | DT_VCENTER);
      SetTextColor(dc, kMessageGrey);
      RECT body{20, 72, 420, 150};
      // DT_NOPREFIX: an "&" in an error text is shown, not taken for a mnemonic.
      DrawTextW(dc, brandMsg.c_str(), -1, &body, DT_WORDBREAK | DT_NOPREFIX);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == kOkId) DestroyWindow(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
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

  const int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
  std::wstring caption = widen(title);
  HWND hwnd = CreateWindowExW(0, kClassName, caption.c_str(), WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                              x, y, kWidth, kHeight, nullptr, nullptr, module, nullptr);
  if (!hwnd) return false;
  CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 320, 132, 90, 30,
                  hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOkId)), module, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  // No dialog-box key handling: Enter and Escape leave the window open.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

void brandedNotify(const std::string& title, const std::string& message) {
  runNoticeChain(windowsNoticeSteps(), title, message);
}

}  // namespace gux
