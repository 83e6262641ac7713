// The uninstall job: removing software the portal names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wire.h"
#include "jobs/job_program.h"
#include "jobs/msi_products.h"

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
// and whether the job failed. Each program it runs has kJobProgramLimit.
Result<wire::Document> RunUninstall(std::string_view payload);

// RunUninstall with the time limit of each program chosen by the caller.
Result<wire::Document> runUninstallWithin(std::string_view payload, std::chrono::seconds limit);

// The msiName way over the products given: `msiexec /x CODE /qn /norestart`
// for each product whose name begins with `name`, one after another. As
// before, msiexec's exit codes do not fail the job, but a restart code adds
// "rebootRequired"; a program that cannot start or outlives `limit` ends the
// job as failed. No matching product: succeeded with empty output.
Result<wire::Document> removeMsiProducts(const std::vector<MsiProduct>& installed,
                                         std::string_view name, std::chrono::seconds limit);

}  // namespace gux
