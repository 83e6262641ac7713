// The programs the install and uninstall jobs run: how long they may take and
// what their exit codes mean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace gux {

// No check-in happens while a job runs, so a program that hangs would cut the
// machine off from its portal for good: past this it is ended.
inline constexpr std::chrono::seconds kJobProgramLimit = std::chrono::minutes(60);

// Windows Installer's codes for a success that needs a restart:
// ERROR_SUCCESS_REBOOT_REQUIRED (3010) and ERROR_SUCCESS_REBOOT_INITIATED (1641).
bool isRebootCode(uint32_t code);

// A job program that did its work.
struct JobProgramRun {
  std::string output;
  bool rebootRequired = false;
};

// A run as a job judges it: code 0 and the reboot codes succeed; another code
// fails with "exit status N"; a start error or the time limit stays the error.
// The output is kept either way.
Result<JobProgramRun> judgeRun(const Result<ProgramExit>& run);

// Runs a job's program within `limit` and judges the run.
Result<JobProgramRun> runJobProgram(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit);

}  // namespace gux
