/*
 * Runs a job program within its limit and judges its exit: judgeRun keeps the output in every case
 * and turns the code into success, restart-needed or failure.
 */
#include "jobs/job_program.h"

namespace gux {

bool isRebootCode(uint32_t code) {
  return code == 3010 || code == 1641;
}

Result<JobProgramRun> judgeRun(const Result<ProgramExit>& run) {
  JobProgramRun judged{run.value.output, false};
  // A start failure or timeout keeps its own error.
  if (!run.ok()) return {std::move(judged), run.err};
  if (run.value.code == 0) return judged;
  if (!isRebootCode(run.value.code)) {
    return {std::move(judged), Error::make(exitStatusText(run.value.code))};
  }
  judged.rebootRequired = true;
  return judged;
}

Result<JobProgramRun> runJobProgram(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) {
  return judgeRun(runProgramWithin(program, args, limit));
}

}  // namespace gux
