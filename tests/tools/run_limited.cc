// Runs a program as a standard (unelevated) process of the same user: with the
// limited twin of this process's elevated token (TokenLinkedToken). Waits for
// it and ends with its exit code; the program ends with this tool.
//
//   run_limited PROGRAM [ARG]...
//
// Wine hands the linked token out as a token any caller may start a process
// with. Windows gives a caller without the trusted-computing-base privilege
// only an identification token, so there a test would sign in as a standard
// user instead.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/process.h"
#include "base/text.h"

namespace {

bool elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated;
}

int fail(const char* what) {
  std::fprintf(stderr, "run_limited: %s: error %lu\n", what, GetLastError());
  return 120;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = gux::commandLineArgs(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: run_limited PROGRAM [ARG]...\n");
    return 2;
  }
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return fail("open token");
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
    return fail("linked token");
  }
  HANDLE limited = nullptr;
  if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                        TokenPrimary, &limited)) {
    return fail("duplicate token");
  }
  // The twin of an unelevated token is the elevated one: never start that.
  if (elevated(limited)) {
    std::fprintf(stderr, "run_limited: the linked token is elevated\n");
    return 121;
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);

  std::vector<std::string> rest(args.begin() + 2, args.end());
  std::wstring commandLine = gux::widen(gux::windowsCommandLine(args[1], rest));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(limited, gux::widen(args[1]).c_str(), commandLine.data(), nullptr,
                            nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    return fail("start");
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
