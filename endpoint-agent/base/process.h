// Running other programs: wait for one and capture its output, or start a
// detached helper that outlives us.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gux {

// Runs `program`, found on the executable search path (never the current
// directory implicitly), with `args` passed one by one, no input, and waits for
// it. The value is its standard output and standard error together, trimmed of
// surrounding white space; it is kept even when the run fails. The error is the
// start error's text or "exit status N" ("exit status 0x..." from 0x10000 on).
// A program may also be named by its absolute path.
Result<std::string> runProgram(std::string_view program, const std::vector<std::string>& args);

// Environment variables added to (or replacing those of) this process's own.
using EnvVars = std::vector<std::pair<std::string, std::string>>;
// runProgram with extra environment variables for the program, the way to hand
// it data that must never become part of a command text.
Result<std::string> runProgramEnv(std::string_view program, const std::vector<std::string>& args,
                                  const EnvVars& env);

// How a started program relates to the agent's console on Windows (POSIX has
// no such thing and ignores it).
enum class StartStyle {
  kNoWindow,  // no console window of its own (CREATE_NO_WINDOW)
  kDetached,  // no window, and none of ours either: it outlives the agent
              // (CREATE_NO_WINDOW | DETACHED_PROCESS, 0x08000008)
};

// Starts `program` (looked up as above) with a raw command line in the given
// style, its standard handles on the null device, and does not wait. The value
// is the new process's id. On POSIX the command line goes to the program as
// `program -c commandLine` in a new session.
Result<uint32_t> startDetached(std::string_view program, const std::string& commandLine,
                               StartStyle style);

// Runs `program` (looked up as above) with `args` in the given style, its
// standard handles on the null device, and waits for it to end. The error says
// only whether it could start; its exit code is not looked at.
Error runQuiet(std::string_view program, const std::vector<std::string>& args, StartStyle style);

// One argument quoted by the standard Windows command-line rules, so that the
// C runtime's parser gives it back unchanged.
std::string quoteWindowsArg(std::string_view arg);
// Program and arguments joined into one Windows command line.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether a process with this id exists now: running, or ended but not yet
// collected by its parent on POSIX. Ids are reused, so a true answer may be
// about another program.
bool processExists(uint32_t pid);

// "exit status N", or "exit status 0x..." in lowercase hex for codes of 0x10000 and more.
std::string exitStatusText(uint32_t code);

}  // namespace gux
