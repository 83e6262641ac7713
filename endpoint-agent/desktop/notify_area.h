// A notification-area icon with a context menu (Windows). The icon's hidden
// window and message pump live on the thread that calls run(); every other
// operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gux {

class NotifyArea {
 public:
  class Item;

  NotifyArea();
  ~NotifyArea();
  NotifyArea(const NotifyArea&) = delete;
  NotifyArea& operator=(const NotifyArea&) = delete;

  // Creates the icon, calls onReady once on a thread of its own, pumps this
  // thread's messages until quit(), then calls onExit.
  void run(std::function<void()> onReady, std::function<void()> onExit);

  void setIcon(std::string_view icoFile);
  void setTooltip(const std::string& text);
  // Menu items appear in the order added. The tooltip is kept but not shown:
  // the notification-area menu has no item tooltips.
  Item* addItem(const std::string& title, const std::string& tooltip);
  void addSeparator();
  void disable(Item* item);
  void setTitle(Item* item, const std::string& title);
  // Blocks until the item is clicked (true) or the icon has quit (false). A
  // click while nobody waits is dropped.
  bool waitClick(Item* item);
  // Removes the icon and ends run(); later calls do nothing.
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gux
