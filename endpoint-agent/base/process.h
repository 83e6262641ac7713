// Running other programs: wait for one and capture its output, or start a
// detached helper that outlives us.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gux {

// The system directory that system tools run from (C:\Windows\System32), or
// empty where there is none (the POSIX stand-in).
std::string systemDirectory();

// A system tool's file in `systemDir` ("ping" gives <systemDir>\ping.exe), for
// command texts that name tools themselves; cmd would search PATH for a bare
// name. With no directory, the name as it is.
std::string systemToolIn(std::string_view systemDir, std::string_view name);

// The file a run starts for `program`. The agent runs as SYSTEM, and a search
// through PATH or the current directory lets whoever can write one of those
// folders choose what runs: so a bare name (no directory) is a system tool,
// taken from `systemDir` alone, and powershell from its WindowsPowerShell
// folder there when `exists` finds it. A program given with a directory runs
// as given.
std::string programPathIn(std::string_view program, std::string_view systemDir,
                          const std::function<bool(const std::string&)>& exists);

// programPathIn for this machine. The POSIX stand-in, which serves the tests,
// leaves a bare name to the search path, where they put their stand-in tools.
std::string systemProgramPath(std::string_view program);

// Limits where this process loads DLLs from to the system directory, so a DLL
// that shares a system DLL's name beside the executable is never loaded. Called
// first in main, before any delay-loaded system DLL is needed; nothing on POSIX.
void restrictDllSearchToSystem();

// Runs `program` (a system tool by bare name, or a program by its path: see
// programPathIn) with `args` passed one by one, no input, and waits for it. The
// value is its standard output and standard error together, trimmed of
// surrounding white space; it is kept even when the run fails. The error is the
// start error's text or "exit status N" ("exit status 0x..." from 0x10000 on).
Result<std::string> runProgram(std::string_view program, const std::vector<std::string>& args);

// Environment variables added to (or replacing those of) this process's own.
using EnvVars = std::vector<std::pair<std::string, std::string>>;
// runProgram with extra environment variables for the program, the way to hand
// it data that must never become part of a command text.
Result<std::string> runProgramEnv(std::string_view program, const std::vector<std::string>& args,
                                  const EnvVars& env);

// A program that ran to its end under runProgramWithin.
struct ProgramExit {
  std::string output;  // standard output and standard error together, trimmed
  uint32_t code = 0;
};

// runProgram with a time limit. At the limit the program and every process it
// started are ended (a job object on Windows, the program's own process group
// on POSIX) and the error is "timed out after <limit>" (see durationText),
// with the output gathered so far as the value's output. The error is also the
// start error's text; any exit code, 0 or not, is the caller's to judge.
Result<ProgramExit> runProgramWithin(std::string_view program, const std::vector<std::string>& args,
                                     std::chrono::seconds limit);

// A duration in minutes and seconds: "0s", "30s", "1m30s", "60m0s".
std::string durationText(std::chrono::seconds d);

// How a started program relates to the agent's console on Windows (POSIX has
// no such thing and ignores it).
enum class StartStyle {
  kNoWindow,  // no console window of its own (CREATE_NO_WINDOW)
  kDetached,  // no window, and none of ours either: it outlives the agent
              // (CREATE_NO_WINDOW | DETACHED_PROCESS, 0x08000008)
};

// Starts `program` (found as above) with a raw command line in the given
// style, its standard handles on the null device, and does not wait. The value
// is the new process's id. On POSIX the command line goes to the program as
// `program -c commandLine` in a new session.
Result<uint32_t> startDetached(std::string_view program, const std::string& commandLine,
                               StartStyle style);

// Runs `program` (found as above) with `args` in the given style, its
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
