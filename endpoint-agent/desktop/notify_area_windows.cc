/*
 * Backs NotifyArea with a hidden window whose procedure alone calls Shell_NotifyIconW and shows
 * the menu. Other threads change the icon, tooltip and items under mu and post kRefreshMessage or
 * kQuitMessage to that window. A command chosen from the menu raises the item's click counter and
 * wakes waitClick through `changed`. When run's pump ends, it sets quitting and clears hwnd, so
 * every waiter returns false and later posts are skipped.
 */
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "desktop/ico.h"
#include "desktop/notify_area.h"

namespace gux {

namespace {

constexpr wchar_t kWindowClass[] = L"GuxAgentTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;  // mouse events on the icon
constexpr UINT kRefreshMessage = WM_APP + 2;   // icon or tooltip changed
constexpr UINT kQuitMessage = WM_APP + 3;
// A menu command id is kFirstCommand plus the item's index in items, separators included, so a
// chosen id maps straight back to the deque index.
constexpr UINT kFirstCommand = 100;

struct IconTraits : NullMeansNone<HICON> {
  static void close(Handle h) { DestroyIcon(h); }
};
using ScopedIcon = GenericScopedHandle<IconTraits>;

}  // namespace

class NotifyArea::Item {
 public:
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool separator = false;
  // When this is zero, clicked drops the click.
  int waiting = 0;      // threads in waitClick
  // Only ever grows; waitClick compares it against the value it saw on entry.
  uint64_t clicks = 0;  // clicks seen while someone waited
};

struct NotifyArea::Impl {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Item> items;  // deque: pointers handed out stay valid
  ScopedIcon icon;
  std::wstring tooltip;
  bool quitting = false;
  // Kept apart from mu so that only the first quit() posts kQuitMessage.
  std::atomic<bool> quitRequested{false};
  HWND hwnd = nullptr;
  // Whether the shell holds the icon. It picks NIM_ADD or NIM_MODIFY and tells remove whether
  // there is anything to delete.
  bool added = false;

  NOTIFYICONDATAW iconData(UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kCallbackMessage;
    std::lock_guard<std::mutex> lock(mu);
    nid.hIcon = icon.get();
    // lstrcpynW truncates a long tooltip to fit szTip and always writes the terminator.
    lstrcpynW(nid.szTip, tooltip.c_str(), ARRAYSIZE(nid.szTip));
    return nid;
  }

  void refresh() {
    NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    // A failed NIM_ADD leaves added false, so the next refresh tries the add again. Once the icon
    // is added, a failed modify does not clear it.
    added = Shell_NotifyIconW(added ? NIM_MODIFY : NIM_ADD, &nid) || added;
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW nid = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added = false;
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The id is incremented for separators too, which keeps id minus kFirstCommand equal to the
      // item's index.
      UINT id = kFirstCommand;
      for (const Item& item : items) {
        if (item.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          std::wstring title = widen(item.title);
          AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), id, title.c_str());
        }
        ++id;
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(hwnd);
    // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND. A dismissed menu returns
    // 0, which is below kFirstCommand, so no click is recorded.
    UINT cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                              hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // This runs after the lock above is released, because clicked takes mu itself.
    if (cmd >= kFirstCommand) clicked(cmd - kFirstCommand);
  }

  void clicked(size_t index) {
    std::lock_guard<std::mutex> lock(mu);
    if (index >= items.size()) return;
    Item& item = items[index];
    // Separators and disabled items never count a click, and a click that nobody waits for is
    // dropped, as the header says.
    if (!item.enabled || item.separator || item.waiting == 0) return;
    ++item.clicks;
    changed.notify_all();
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Messages that arrive before WM_NCCREATE find no pointer stored yet and get the default
    // handling.
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    switch (msg) {
      case kCallbackMessage:
        if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) self->showMenu();
        return 0;
      case kRefreshMessage:
        self->refresh();
        return 0;
      case kQuitMessage:
        self->remove();
        // DestroyWindow leads to WM_DESTROY, whose PostQuitMessage makes GetMessageW return 0 and
        // ends run's loop.
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
  }

  void postRefresh() {
    // Before run creates the window, only the stored state changes; run's first refresh picks it
    // up. After run ends, the change is never shown.
    if (hwnd) PostMessageW(hwnd, kRefreshMessage, 0, 0);
  }
};

NotifyArea::NotifyArea() : impl_(std::make_unique<Impl>()) {}

NotifyArea::~NotifyArea() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->icon.reset();
}

void NotifyArea::run(std::function<void()> onReady, std::function<void()> onExit) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Impl::windowProc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
  // A hidden top-level window: it is never shown, it only owns the icon and the menu.
  impl_->hwnd = CreateWindowExW(0, kWindowClass, L"Gux Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, module, impl_.get());
  if (impl_->hwnd) {
    // The icon is added before onReady starts, so the setters that onReady calls only need to post
    // refreshes.
    impl_->refresh();
    // onReady runs on its own detached thread, so it may block without stalling this message pump.
    std::thread(std::move(onReady)).detach();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Setting quitting and notifying afterwards wakes every waitClick, which then returns false.
    // Clearing hwnd makes a later quit post nothing.
    impl_->quitting = true;
    impl_->hwnd = nullptr;
  }
  impl_->changed.notify_all();
  if (onExit) onExit();
}

void NotifyArea::setIcon(std::string_view ico) {
  const int cx = GetSystemMetrics(SM_CXSMICON);
  const int cy = GetSystemMetrics(SM_CYSMICON);
  ScopedIcon icon;
  // Asks for the smallest image at least as wide as the small-icon metric. TRUE asks
  // CreateIconFromResourceEx for an icon rather than a cursor.
  if (std::optional<IcoImage> image = pickIcoImage(ico, cx)) {
    auto bits = reinterpret_cast<PBYTE>(const_cast<char*>(image->bytes.data()));
    icon.reset(CreateIconFromResourceEx(bits, static_cast<DWORD>(image->bytes.size()), TRUE,
                                        0x00030000, cx, cy, LR_DEFAULTCOLOR));
  }
  // If the data is malformed or icon creation fails, the current icon is kept.
  if (!icon.isValid()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->icon = std::move(icon);  // destroys the icon it replaces
  }
  impl_->postRefresh();
}

void NotifyArea::setTooltip(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->tooltip = widen(text);
  }
  impl_->postRefresh();
}

NotifyArea::Item* NotifyArea::addItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Items are never removed, and deque growth keeps references valid, so the returned pointer
  // lasts as long as the NotifyArea.
  Item& item = impl_->items.emplace_back();
  item.title = title;
  item.tooltip = tooltip;
  return &item;
}

void NotifyArea::addSeparator() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A separator takes an index, and with it a command id, like any item.
  impl_->items.emplace_back().separator = true;
}

void NotifyArea::disable(Item* item) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The menu is rebuilt each time it opens, so this change shows at the next open.
  item->enabled = false;
}

void NotifyArea::setTitle(Item* item, const std::string& title) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  item->title = title;
}

bool NotifyArea::waitClick(Item* item) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The count is captured before waiting, so only clicks made after this call return true.
  const uint64_t seen = item->clicks;
  ++item->waiting;
  impl_->changed.wait(lock, [&] { return item->clicks != seen || impl_->quitting; });
  --item->waiting;
  // If a click and the quit arrive together, the click wins and the call returns true.
  return item->clicks != seen;
}

void NotifyArea::quit() {
  if (impl_->quitRequested.exchange(true)) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->hwnd) PostMessageW(impl_->hwnd, kQuitMessage, 0, 0);
}

}  // namespace gux
