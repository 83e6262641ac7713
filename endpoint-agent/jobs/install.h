// The installer job: download, check the SHA-256 digest, run silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wire.h"
#include "jobs/job_program.h"

namespace gux {

// What an "install" job's payload holds.
struct InstallPayload {
  std::string InstallerURL;
  std::string InstallerSHA256;  // 64 hex digits, either case; empty never matches
  std::string SilentArgs;       // split at runs of white space, no quoting
};
std::vector<wire::Field> fields(InstallPayload& r);

// A download that delivers nothing for this long has died: without a limit it
// would hold up every later check-in of the machine.
inline constexpr std::chrono::seconds kInstallerStallLimit{300};

// The free space an installer download must leave on its disk: a download
// larger than the disk stops there, before the machine runs out of room.
inline constexpr uint64_t kInstallerDiskReserve = uint64_t(1) << 30;

// Runs the installer a job's raw payload describes; returns the result document
// and whether the job failed. The job works in a folder of its own under the
// data directory, private from its creation and removed on every way out: the
// installer runs as SYSTEM, and a shared folder such as the system's temporary
// one would let any user plant a DLL beside it. The installer has
// kJobProgramLimit to finish; Windows Installer's restart codes count as
// success and add "rebootRequired": true.
Result<wire::Document> RunInstall(std::string_view payload);

// ".msi" when the lower-cased URL names that anywhere, else ".exe" when it
// names that, else "".
std::string installerExt(std::string_view url);

// The command that runs an installer file: msiexec /i for an .msi package
// (its last path element's extension, in any case), else the file itself.
struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
};
InstallerCommand installerCommand(const std::string& installerPath, std::string_view silentArgs);

}  // namespace gux
