#include "service/registration.h"

#include "base/process.h"

namespace gux {

std::string serviceCommandLine(const std::string& exePath) {
  return quoteWindowsArg(exePath) + " run";
}

RecoveryActions recoveryActions() {
  constexpr uint32_t kRestart = 1;  // SC_ACTION_RESTART
  return RecoveryActions{86400, {{kRestart, 5000}, {kRestart, 5000}, {kRestart, 10000}}};
}

std::vector<UninstallValue> uninstallEntryValues(const std::string& installedExe,
                                                 const std::string& version) {
  return {
      {"DisplayName", std::string(kServiceDisplayName)},
      {"DisplayVersion", version},
      {"Publisher", std::string("Gux")},
      {"DisplayIcon", installedExe},
      // A Windows path whichever platform builds the values.
      {"InstallLocation", installedExe.substr(0, installedExe.find_last_of("\\/"))},
      // The gated removal: refused while the portal protects the agent.
      {"UninstallString", "\"" + installedExe + "\" uninstall"},
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
  };
}

}  // namespace gux
