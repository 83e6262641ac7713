// How the GuxAgent service is registered with the system: its names, its
// command line, its recovery actions, and the Add/Remove Programs entry of a
// command-line or stamped installation.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace gux {

inline constexpr char kServiceName[] = "GuxAgent";
inline constexpr char kServiceDisplayName[] = "Gux Agent";
inline constexpr char kServiceDescription[] = "Gux managed endpoint agent";

// The service's command line: the executable's path, quoted when it needs it, and "run".
std::string serviceCommandLine(const std::string& exePath);

// The recovery actions registered with the service, as plain values.
struct RecoveryAction {
  uint32_t Type = 0;  // SC_ACTION_RESTART is 1
  uint32_t DelayMs = 0;
  bool operator==(const RecoveryAction&) const = default;
};
struct RecoveryActions {
  uint32_t ResetPeriodSec = 0;
  std::vector<RecoveryAction> Actions;  // first, second, third and later failures
};
RecoveryActions recoveryActions();

// The Add/Remove Programs entry, under HKLM; the MSI has its own.
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GuxAgent";
// One value of that entry: a text (REG_SZ) or a number (REG_DWORD).
struct UninstallValue {
  std::string Name;
  std::variant<std::string, uint32_t> Data;
  bool operator==(const UninstallValue&) const = default;
};
// The entry's values for the installed executable at `installedExe`.
std::vector<UninstallValue> uninstallEntryValues(const std::string& installedExe,
                                                 const std::string& version);
// Writes the entry for `installedExe`, replacing its values.
Error writeUninstallEntry(const std::string& installedExe);
// Rewrites an existing entry for this build (a self-update changes the
// version); writes nothing when there is no entry.
void refreshUninstallEntry();
// Deletes the entry; failures are silent.
void removeUninstallEntry();

}  // namespace gux
