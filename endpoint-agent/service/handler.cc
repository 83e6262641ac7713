// The platform-free half of the running service: the handler, the stop
// decision and the restarter. handler_windows.cc connects it to the manager.
#include "service/handler.h"

#include <thread>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"
#include "records/config.h"
#include "records/update_records.h"
#include "service/install.h"
#include "service/registration.h"
#include "service/uninstall.h"
#include "service/update_watch.h"

namespace gux {

bool startedByServiceManager(const std::string& parentImage, uint32_t parentSession,
                             bool underWine) {
  if (!equalFoldAscii(parentImage, "services.exe")) return false;
  return parentSession == 0 || underWine;
}

void setupServiceLog() {
  ignoreError(log::redirectToFile(joinPath(dataDir(), kLogFile)),
              "the log stays on standard error");
}

std::string restarterCommandLine(const std::string& systemDir) {
  // cmd would search PATH for ping and sc: they are named by their full paths.
  std::string text = systemToolIn(systemDir, "ping") + " -n 5 127.0.0.1 >nul & " +
                     systemToolIn(systemDir, "sc") + " start " + kServiceName;
  return windowsCommandLine("cmd", {"/c", text});
}

void startRestarter() {
  ignoreError(startDetached("cmd", restarterCommandLine(systemDirectory()), StartStyle::kDetached),
              "the failure actions restart a service that stays down");
}

bool restartsOnStop(const StopFacts& f) {
  return !f.shutdown && f.protectedByPortal && !f.uninstallAllowed && !f.upgrading &&
         !f.rollingBack;
}

StopFacts stopFacts(bool shutdown, const LoopFlags& flags) {
  const std::string dir = dataDir();
  return StopFacts{shutdown, flags.currentProtection.load(), uninstallAllowed(), upgradeUnderWay(),
                   UpdateRecords(dir).rollingBack()};
}

void ServiceEvents::pushRequest(const ChangeRequest& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();
}

void ServiceEvents::putLoopResult(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loopResult_ = std::move(err);
  }
  cv_.notify_all();
}

void ServiceEvents::resetLoopResult() {
  std::lock_guard<std::mutex> lock(mu_);
  loopResult_.reset();
}

std::variant<ChangeRequest, Error> ServiceEvents::waitNext() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !requests_.empty() || loopResult_.has_value(); });
  if (!requests_.empty()) {
    ChangeRequest r = requests_.front();
    requests_.pop_front();
    return r;
  }
  Error err = std::move(*loopResult_);
  loopResult_.reset();
  return err;
}

Error ServiceEvents::takeLoopResult() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return loopResult_.has_value(); });
  Error err = std::move(*loopResult_);
  loopResult_.reset();
  return err;
}

namespace {

// The start event's detail: the version and where the service checks in, as
// messages show a URL (no user information, query or fragment).
std::string serviceStartedText() {
  std::string text = std::string("service: started v") + kVersion;
  auto cfg = loadConfig(dataDir());
  if (cfg.ok()) text += ", portal " + redactUrl(cfg.value.Portal);
  return text;
}

}  // namespace

std::pair<bool, uint32_t> serviceExitStatus(const Error& loopEnd) {
  if (!loopEnd || loopEnd.is(errRestart)) return {false, 0};
  return {true, kExitLoopFailed};
}

ServiceStatus stoppedStatus(std::pair<bool, uint32_t> exit) {
  ServiceStatus s{kServiceStopped, 0};
  if (exit.first) {
    s.Win32ExitCode = kErrorServiceSpecific;
    s.ServiceSpecificExitCode = exit.second;
  } else {
    s.Win32ExitCode = exit.second;
  }
  return s;
}

std::pair<bool, uint32_t> guxService::Execute(
    const std::vector<std::string>&, ServiceEvents& events,
    const std::function<void(const ServiceStatus&)>& report) {
  auto loop = runLoop ? runLoop : runFromConfigLoop;
  auto restartService = restart ? restart : startRestarter;

  report(ServiceStatus{kServiceStartPending, 0});
  StopSignal stop;
  events.resetLoopResult();
  std::thread task([&] { events.putLoopResult(loop(&stop, flags)); });
  report(ServiceStatus{kServiceRunning, kAcceptStop | kAcceptShutdown});
  reportEvent(EventId::kServiceStarted, serviceStartedText());

  Error loopEnd;  // the loop's error when it ended by itself
  bool loopEnded = false;
  while (!loopEnded) {
    auto next = events.waitNext();
    if (auto* err = std::get_if<Error>(&next)) {
      // The loop ended by itself.
      if (err->is(errRestart)) {
        // From the previous build's file, so a new build that never checks in is put back.
        startUpdateWatcher();
        restartService();
      } else if (*err) {
        log::info("agent loop exited: " + err->message());
        reportEvent(EventId::kLoopFailed, "agent loop exited: " + err->message());
      }
      loopEnd = *err;
      loopEnded = true;
      break;
    }
    const ChangeRequest& req = std::get<ChangeRequest>(next);
    if (req.Cmd == kControlInterrogate) {
      report(req.CurrentStatus);
      continue;
    }
    if (req.Cmd != kControlStop && req.Cmd != kControlShutdown) continue;
    // Started before the loop winds down, so its delay runs meanwhile.
    if (restartsOnStop(stopFacts(req.Cmd == kControlShutdown, flags))) {
      restartService();
      reportEvent(EventId::kProtectedRestart,
                  "service: stopped while uninstall protection is on; starting again");
    }
    stop.raise();
    ignoreError(events.takeLoopResult(), "a stop ends the service normally");
    loopEnded = true;
  }
  task.join();
  // The first stopped status carries the exit code: the manager decides on the
  // failure actions when the service stops.
  auto exit = serviceExitStatus(loopEnd);
  report(stoppedStatus(exit));
  return exit;
}

}  // namespace gux
