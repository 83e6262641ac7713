/*
 * Runs the tray process. It checks the singleton mutex, then runs one process-wide NotifyArea
 * whose menu onTrayReady builds. Two detached threads follow: one waits for Quit, and the other
 * polls tray.json every 20 seconds to update the version texts, quit, or relaunch the installed
 * executable. Both threads finish by calling quit(), which ends run and with it runTray.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/fileio.h"
#include "base/process.h"
#include "base/win/winfn_windows.h"
#include "desktop/notify_area.h"
#include "desktop/tray.h"
#include "desktop/tray_icon.h"
#include "desktop/winui.h"
#include "records/config.h"

namespace gux {

namespace {

// The first poll happens one interval after the icon is ready, not at once.
constexpr std::chrono::seconds kStatePoll{20};

NotifyArea& trayArea() {
  // A function-local static, so run, onTrayReady and the detached threads all share one instance.
  static NotifyArea area;
  return area;
}

// Starts the installed executable as the next tray; a failure is left to the
// service's next launch.
void relaunchTray() {
  std::string exe = joinPath(dataDir(), kInstalledExe);
  ignoreError(startDetached(exe, windowsCommandLine(exe, {"tray"}), StartStyle::kDetached),
              "the service starts the tray again after its next check-in");
}

void watchTrayState(NotifyArea::Item* versionItem) {
  NotifyArea& area = trayArea();
  for (;;) {
    std::this_thread::sleep_for(kStatePoll);
    Result<TrayState> read = readTrayState(dataDir());
    TrayAction action = trayActionFor(read);
    if (action == TrayAction::kKeep) continue;
    if (action == TrayAction::kQuit) break;
    // On kShow the texts are set again on every poll, even when the version has not changed.
    area.setTitle(versionItem, trayVersionTitle(read.value.Version));
    area.setTooltip(trayTooltip(read.value.Version));
    if (action == TrayAction::kRelaunch) {
      relaunchTray();
      break;
    }
  }
  area.quit();
}

void onTrayReady() {
  NotifyArea& area = trayArea();
  area.setIcon(trayIcon());
  const std::string version = displayedVersion(readTrayState(dataDir()));
  area.setTooltip(trayTooltip(version));
  NotifyArea::Item* versionItem =
      area.addItem(trayVersionTitle(version), "Installed agent version");
  area.disable(versionItem);
  area.addSeparator();
  NotifyArea::Item* quitItem = area.addItem("Quit", "Hide the tray icon");
  std::thread([quitItem] {
    // waitClick returns false once run has ended, and then quit is not called.
    if (trayArea().waitClick(quitItem)) trayArea().quit();
  }).detach();
  std::thread(watchTrayState, versionItem).detach();
}

// One tray per logon session: the first process's mutex stays open for its life.
bool trayAlreadyRunning() {
  GUX_WINFN(L"kernel32.dll", CreateMutexW);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\GuxAgentTraySingleton");
  // The handle is never closed, so the mutex lives as long as the process. If creation fails, the
  // result is false and this tray runs anyway.
  return mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

Error runTray() {
  if (trayAlreadyRunning()) return {};
  hideConsoleWindow();
  trayArea().run(onTrayReady, [] {});
  return {};
}

}  // namespace gux
