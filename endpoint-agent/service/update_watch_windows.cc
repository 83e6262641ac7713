#include <windows.h>
// windows.h first

#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win/win_error.h"
#include "records/config.h"
#include "service/update_watch.h"

namespace gux {
namespace {

// Starts the previous build's file as the helper, detached and without a
// window. CreateProcess is given the full path as the application name, so it
// runs the file whatever its extension; the program runner would look for
// "gux-agent.old.exe".
Result<uint32_t> startWatcher(const std::string& oldExe, std::chrono::seconds limit) {
  std::wstring app = widen(oldExe);
  std::wstring commandLine = widen(updateWatcherCommandLine(oldExe, limit));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return windowsError("exec: \"" + oldExe + "\"", GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<uint32_t>(pi.dwProcessId);
}

}  // namespace

void startUpdateWatcher(std::chrono::seconds limit) {
  const std::string dir = dataDir();
  if (!UpdateRecords(dir).pending()) return;
  auto pid = startWatcher(joinPath(dir, kOldBuildFile), limit);
  if (!pid.ok()) {
    log::info("update: start the roll-back watcher: " + pid.err.message());
  } else {
    log::info("update: the roll-back watcher waits " + durationText(limit) +
              " for the new build to check in (pid " + std::to_string(pid.value) + ")");
  }
}

}  // namespace gux
