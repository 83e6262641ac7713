// The uninstall job: removing software the portal names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "portal/wire.h"

namespace gux {

// What an "uninstall" job's payload holds: a service whose own executable is
// run with `Args`, or else the start of Windows Installer product names.
struct UninstallPayload {
  std::string Service;
  std::string Args;
  std::string MsiName;
};
std::vector<wire::Field> fields(UninstallPayload& r);

// Runs the uninstall a job's raw payload describes; returns the result document
// and whether the job failed.
Result<wire::Document> RunUninstall(std::string_view payload);

// The environment variable that carries the product name, already escaped for
// the WQL literal, to the fixed PowerShell command: the name is data there,
// never script text.
inline constexpr char kMsiNameVariable[] = "GUX_MSI_NAME_LIKE";

// The fixed command PowerShell runs for the msiName way: every product whose
// Name begins with the variable's text is removed by msiexec, one at a time.
extern const char kMsiUninstallCommand[];

// A name as the inside of a single-quoted WQL LIKE literal that matches only
// itself: a backslash before '\' and '\'', and '%', '_' and '[' in brackets.
std::string wqlLikeLiteral(std::string_view name);

}  // namespace gux
