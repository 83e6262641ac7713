// The order of an installation and of an upgrade.
#include "service/install.h"

#include <chrono>

#include "base/fileio.h"
#include "base/host.h"
#include "base/log.h"
#include "jobs/update.h"
#include "records/pe_image.h"
#include "records/update_records.h"
#include "service/install_check.h"
#include "service/registration.h"
#include "service/tray_control.h"

namespace gux {
namespace {

// How long an upgrade waits for the running build to stop.
constexpr std::chrono::seconds kUpgradeStopLimit{20};

// Writes the installed executable anew from the running one's image, its
// stamp (and the secret in it) left out.
Error writeInstalledCopy(std::string_view image, const std::string& exe,
                         const std::string& installed) {
  if (Error err = refuseCopyOntoItself(exe, installed)) return err;
  auto unstamped = unstampExecutable(image);
  if (!unstamped.ok()) return unstamped.err;
  auto out = createFileAnew(installed, dataFileMode(kInstalledExe));
  if (!out.ok()) return out.err;
  if (Error err = out.value->write(unstamped.value)) return err;
  return out.value->close();
}

// Deletes the records the service acts on; the executable is written anew.
// One that cannot go (a user holds it open, and could write it still) stops
// the installation.
Error forgetUntrustedRecords(const std::string& dir) {
  for (const std::string& name : filesRemoved(OnRemoval::kLeftover)) {
    const std::string path = joinPath(dir, name);
    if (name == kInstalledExe || !pathExists(path)) continue;
    if (Error err = removeFile(path)) return err;
  }
  return {};
}

// config.json's values, each replaced by one given. A lost config.json is
// written anew when the portal is given.
Result<Config> upgradedConfig(const std::string& dir, const Config& given) {
  auto installed = loadConfig(dir);
  if (!installed.ok() && given.Portal.empty()) return wrap("read config", installed.err);
  Config merged = mergeConfig(installed.ok() ? installed.value : Config{}, given);
  if (Error err = checkConfig(merged)) return wrap("write config", err);
  return merged;
}

// Stops the service, puts the new build in place of the installed one and
// starts the service again, the old build if the swap failed.
Error replaceAndRestart(ServiceManager& manager, const std::string& dir, std::string_view build,
                        const Config& cfg) {
  if (Error err = manager.stop(kUpgradeStopLimit)) return err;
  Error err = wrap("copy binary", swapExecutable(joinPath(dir, kInstalledExe), build));
  if (!err) err = wrap("write config", saveConfig(dir, cfg));
  Error started = manager.start();
  return err ? err : started;
}

// The upgrade proper, with the service there.
Error replaceInstalled(ServiceManager& manager, const std::string& dir, const InstallSource& source,
                       const Config& given, Installer by) {
  auto cfg = upgradedConfig(dir, given);
  if (!cfg.ok()) return cfg.err;
  const std::string installed = joinPath(dir, kInstalledExe);
  if (Error err = refuseCopyOntoItself(source.runningExe, installed)) {
    return wrap("copy binary", err);
  }
  auto build = unstampExecutable(source.image);
  if (!build.ok()) return wrap("copy binary", build.err);
  if (Error err = prepareDataDir(dir)) return err;
  // While it is there a Stop does not schedule the protected restart.
  const std::string marker = joinPath(dir, kUpgradeMarkerFile);
  if (Error err = writeFileAtomic(marker, "1", dataFileMode(kUpgradeMarkerFile))) {
    return wrap("upgrade marker", err);
  }
  Error err = replaceAndRestart(manager, dir, build.value, cfg.value);
  ignoreError(removeFile(marker), "a Stop then restarts a protected agent, as it should");
  if (err) return err;
  UpdateRecords(dir).superseded(installed);
  if (by == Installer::kCommandLine) {
    ignoreError(writeUninstallEntry(installed), "the agent is removed with its uninstall command");
  } else {
    // The MSI's own entry stands for it from now on.
    removeUninstallEntry();
  }
  return {};
}

// Installs or upgrades from `image`, this executable's file, into the data directory.
Error installFromImage(std::string_view image, const Config& cfg, Installer by, bool upgrade) {
  auto exe = executablePath();
  if (!exe.ok()) return exe.err;
  auto manager = systemServiceManager(ServiceUse::kInstall);
  const InstallSource source{image, exe.value};
  if (upgrade) return upgradeWith(*manager, dataDir(), source, cfg, by);
  return installWith(*manager, dataDir(), source, cfg, by);
}

// The same from this executable's own file.
Error installOwnImage(const Config& cfg, Installer by, bool upgrade) {
  auto image = readOwnExecutable();
  if (!image.ok()) return wrap("copy binary", image.err);
  return installFromImage(image.value, cfg, by, upgrade);
}

}  // namespace

Error installWith(ServiceManager& manager, const std::string& dir, const InstallSource& source,
                  const Config& cfg, Installer by) {
  // Before anything is written: a refused install leaves the installed one as it is.
  auto there = manager.exists();
  if (!there.ok()) return there.err;
  if (there.value) {
    return Error::make(std::string("service \"") + kServiceName +
                       "\" already installed \xe2\x80\x94 run `gux-agent uninstall` first");
  }
  // Values config.json would refuse are refused before anything is written, too.
  if (Error err = checkConfig(cfg)) return wrap("write config", err);
  if (Error err = prepareDataDir(dir)) return err;
  // With no service, nothing in the folder is the agent's own: a record a
  // user left there (a removal's or an upgrade's marker, a roll-back's
  // record) would steer the service.
  if (Error err = forgetUntrustedRecords(dir)) return err;
  const std::string installed = joinPath(dir, kInstalledExe);
  if (Error err = writeInstalledCopy(source.image, source.runningExe, installed)) {
    return wrap("copy binary", err);
  }
  if (Error err = saveConfig(dir, cfg)) return wrap("write config", err);
  if (Error err = manager.create(serviceCommandLine(installed))) return err;
  ignoreError(registerEventSource(installed), "its events then show without their message");
  ignoreError(setTrayAutostart(installed), "the service starts the tray after each check-in");
  if (by == Installer::kCommandLine) {
    ignoreError(writeUninstallEntry(installed), "the agent is removed with its uninstall command");
  }
  return manager.start();
}

Error upgradeWith(ServiceManager& manager, const std::string& dir, const InstallSource& source,
                  const Config& given, Installer by) {
  auto there = manager.exists();
  if (!there.ok()) return there.err;
  if (there.value) return replaceInstalled(manager, dir, source, given, by);
  // Removed meanwhile, by the portal or by hand: installed anew, with what a
  // first installation needs (what the removal left is not used).
  if (Error err = checkInstallOptions(given.Portal, given.Token, true)) return err;
  return installWith(manager, dir, source, given, by);
}

Error installService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by) {
  return installOwnImage(Config{portal, token, bypass}, by, false);
}

Error installServiceFrom(std::string_view image, const std::string& portal,
                         const std::string& token, const std::string& bypass) {
  return installFromImage(image, Config{portal, token, bypass}, Installer::kCommandLine, false);
}

Error upgradeService(const std::string& portal, const std::string& token, const std::string& bypass,
                     Installer by) {
  return installOwnImage(Config{portal, token, bypass}, by, true);
}

bool upgradeUnderWay() {
  return pathExists(joinPath(dataDir(), kUpgradeMarkerFile));
}

void recordCommandFailure(EventId id, std::string_view message) {
  // agent.log only in a data directory an installation has taken over: before
  // that the folder may be anyone's, or a link to anywhere, and this runs as
  // an administrator. The event is written either way.
  auto registered = serviceRegistered();
  if (registered.ok() && registered.value) log::appendTo(joinPath(dataDir(), kLogFile), message);
  reportEvent(id, message);
}

}  // namespace gux
