#include "agent/runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/build_settings.h"
#include "agent/removal.h"
#include "agent/tray_launch.h"
#include "base/event_log.h"
#include "base/fileio.h"
#include "base/host.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "jobs/detect.h"
#include "jobs/install.h"
#include "jobs/uninstall.h"
#include "jobs/update.h"
#include "records/update_records.h"

namespace gux {

const Error errRestart = Error::make("restart required to apply update");

namespace {

// Applies an interval from the portal: values below 1 keep the current one.
void adoptInterval(std::chrono::seconds& interval, int64_t sec) {
  if (sec >= 1) interval = std::chrono::seconds(std::min(sec, kMaxIntervalSec));
}

// Publishes a successful check-in's device settings, then offers its update.
// Returns errRestart when the executable was replaced.
Error afterCheckin(Client& client, const std::string& dir, const CheckinResp& resp,
                   LoopFlags& flags) {
  writeTrayState(dir, TrayState{resp.Config.TrayVisible, kVersion});
  if (resp.Config.TrayVisible) ensureTrayRunning();
  flags.currentProtection.store(resp.Config.UninstallProtection);
  writeRemovalPolicy(dir,
                     RemovalPolicy{resp.Config.UninstallProtection, resp.Config.RemovalAuthorized});
  auto updated = maybeSelfUpdate(client, resp.Update, dir);
  if (!updated.ok()) {
    log::info("self-update: " + updated.err.message());
  } else if (updated.value) {
    log::info("updated to " + (resp.Update ? resp.Update->Version : std::string()) +
              "; restarting");
    reportEvent(EventId::kUpdateApplied, std::string("from ") + kVersion + " to " +
                                             (resp.Update ? resp.Update->Version : std::string()));
    return errRestart;
  }
  return {};
}

// An enrollment the portal refused (a 4xx answer): one event until one succeeds.
// A portal that cannot be reached has not refused anything.
void noteEnrollment(FailureStreak& streak, const Error& err) {
  int status = err.httpStatus();
  if (err && (status < 400 || status >= 500)) return;
  if (streak.record(!err) == FailureStreak::Change::kFailing) {
    reportEvent(EventId::kEnrollRejected, "enroll: " + err.message());
  }
}

// The first failed check-in after a good one (or the start), and the first good one after failures.
void noteCheckin(FailureStreak& streak, const Error& err, const std::string& portal) {
  switch (streak.record(!err)) {
    case FailureStreak::Change::kFailing:
      reportEvent(EventId::kCheckinFailing, "checkin: " + err.message());
      break;
    case FailureStreak::Change::kRecovered:
      reportEvent(EventId::kCheckinRecovered, "checkin: succeeded again at " + redactUrl(portal));
      break;
    case FailureStreak::Change::kNone:
      break;
  }
}

// The running build checked in: a swapped-in build is kept, the previous one goes.
void confirmRunningBuild(const std::string& dir) {
  auto exe = executablePath();
  UpdateRecords(dir).confirm(exe.ok() ? exe.value : std::string());
}

}  // namespace

Error runLoop(const Config& cfg, const std::string& statePath, bool once, StopSignal* stop,
              LoopFlags& flags) {
  if (Error err = checkConfig(cfg)) return err;
  Client client;
  client.Portal = trimRight(cfg.Portal, '/');
  client.Bypass = cfg.Bypass;
  State st = loadState(statePath);
  const std::string token = orDefault(cfg.Token, kFallbackEnrollToken);
  const std::string dir = dirName(statePath);
  std::chrono::seconds interval(60);
  adoptInterval(interval, st.IntervalSec);
  FailureStreak enrollments;
  FailureStreak checkins;

  for (;;) {
    bool checkIn = true;
    if (st.Credential.empty()) {
      auto enrolled = client.Enroll(token, hostFacts());
      noteEnrollment(enrollments, enrolled.err);
      if (!enrolled.ok()) {
        log::info("enroll: " + enrolled.err.message());
        if (once) return enrolled.err;
        checkIn = false;
      } else {
        st = State{enrolled.value.DeviceID, enrolled.value.Credential,
                   enrolled.value.CheckinIntervalSec};
        saveState(statePath, st);
        log::info("enrolled as device " + st.DeviceID);
        adoptInterval(interval, enrolled.value.CheckinIntervalSec);
      }
    }

    if (checkIn) {
      auto resp = client.Checkin(st.Credential, kVersion, "online");
      noteCheckin(checkins, resp.err, client.Portal);
      if (!resp.ok()) {
        log::info("checkin: " + resp.err.message());
        if (isUnauthorized(resp.err) && !flags.removing.load()) {
          log::info("device credential rejected; clearing to re-enroll");
          st = State{};
          saveState(statePath, st);
        }
      } else {
        adoptInterval(interval, resp.value.CheckinIntervalSec);
        // Before any job: a swapped-in build that checks in is kept.
        confirmRunningBuild(dir);
        for (const Job& job : resp.value.Jobs) handleJob(client, st.Credential, job, flags);
        if (!resp.value.Jobs.empty()) {
          log::info("handled " + std::to_string(resp.value.Jobs.size()) + " job(s)");
        }
        if (Error err = afterCheckin(client, dir, resp.value, flags); err.is(errRestart)) {
          return err;
        }
      }
    }

    if (once) return {};
    if (stop) {
      if (stop->waitFor(interval)) return {};
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
}

Error runFromConfigLoop(StopSignal* stop, LoopFlags& flags) {
  std::string dir = dataDir();
  auto cfg = loadConfig(dir);
  if (!cfg.ok()) return cfg.err;
  return runLoop(cfg.value, statePathIn(dir), false, stop, flags);
}

std::string osVersion() {
  auto out = runProgram("cmd", {"/c", "ver"});
  if (!out.ok()) return "windows/amd64";
  return out.value;  // already trimmed by the runner
}

std::map<std::string, std::string> hostFacts() {
  return {{"agent_version", kVersion}, {"hostname", hostName()}, {"os_version", osVersion()}};
}

void report(Client& client, const std::string& credential, const std::string& jobID,
            const std::string& status, const wire::Document& result, const VendorList& vendors) {
  if (Error err = client.PostResult(credential, jobID, status, result, vendors)) {
    log::info("post result for job " + jobID + ": " + err.message());
  }
}

namespace {

// What a failed job's result document says went wrong.
std::string jobFailure(const wire::Document& doc) {
  for (const char* key : {"error", "exitError"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "failed";
}

// Runs an install or uninstall job; a successful one reports the inventory taken after it.
void runSoftwareJob(Client& client, const std::string& credential, const Job& job,
                    Result<wire::Document> (*run)(std::string_view)) {
  auto done = run(job.Payload);
  if (!done.ok()) {
    if (job.Action == "install") {
      reportEvent(EventId::kInstallJobFailed, "job " + job.ID + ": " + jobFailure(done.value));
    }
    report(client, credential, job.ID, "failed", done.value, std::nullopt);
    return;
  }
  Inventory inv = Collect();
  report(client, credential, job.ID, "succeeded", done.value, inv.vendorIds);
}

}  // namespace

void handleJob(Client& client, const std::string& credential, const Job& job, LoopFlags& flags) {
  if (job.Action == "collect") {
    Inventory inv = Collect();
    report(client, credential, job.ID, "succeeded", wire::Document{{"services", inv.states}},
           inv.vendorIds);
  } else if (job.Action == "install") {
    runSoftwareJob(client, credential, job, RunInstall);
  } else if (job.Action == "uninstall") {
    runSoftwareJob(client, credential, job, RunUninstall);
  } else if (job.Action == "remove-agent") {
    // Report first: once the helper runs, this process may be gone.
    report(client, credential, job.ID, "succeeded", wire::Document{{"status", "removing"}},
           std::nullopt);
    log::info("remove-agent: portal requested removal; disabling protection and self-removing");
    flags.removing.store(true);
    flags.currentProtection.store(false);
    removeSelf();
  } else {
    report(client, credential, job.ID, "failed",
           wire::Document{{"error", "unsupported action: " + job.Action}}, std::nullopt);
  }
}

std::string selfRemovalCommandLine(const std::string& exePath, const std::string& systemDir) {
  // cmd would search PATH for a bare ping. The system directory has no blanks,
  // so its path goes unquoted: cmd /c takes a leading quote for its own.
  return "cmd /c " + systemToolIn(systemDir, "ping") + " -n 3 127.0.0.1 >nul & \"" + exePath +
         "\" __removeself";
}

void removeSelf() {
  auto exe = executablePath();
  if (!exe.ok()) {
    log::info("remove-agent: " + exe.err.message());
    return;
  }
  auto pid = startDetached("cmd", selfRemovalCommandLine(exe.value, systemDirectory()),
                           StartStyle::kDetached);
  if (!pid.ok()) {
    log::info("remove-agent: spawn self-removal helper: " + pid.err.message());
  } else {
    log::info("remove-agent: spawned self-removal helper (pid " + std::to_string(pid.value) + ")");
  }
}

}  // namespace gux
