// Facts about this process and machine.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/error.h"

namespace gux {

// The full path of the running executable.
Result<std::string> executablePath();
// The machine's physical DNS host name, or "" when it cannot be found.
std::string hostName();
// An environment variable's value, or "" when unset.
std::string getEnv(const std::string& name);
// The local calendar time of `t`.
void localTime(std::time_t t, struct tm* out);
// The command-line arguments as UTF-8, program name first.
std::vector<std::string> commandLineArgs(int argc, char** argv);
// The bytes this process may still write on the volume that holds `path`
// (quotas and blocks kept for the administrator taken off).
Result<uint64_t> freeDiskBytes(const std::string& path);

}  // namespace gux
