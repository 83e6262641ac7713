#include <windows.h>

#include <algorithm>

#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {
namespace {

// A started process's handles. Members go in reverse order: the thread's
// handle is closed before the process's.
struct StartedProcess {
  ScopedHandle process;
  ScopedHandle thread;
  DWORD id = 0;
};

// Start-up information that gives a child `in` as its standard input and `out`
// as both its standard output and standard error.
STARTUPINFOW startupWithStdio(HANDLE in, HANDLE out) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  return si;
}

StartedProcess adopt(const PROCESS_INFORMATION& pi) {
  return {ScopedHandle(pi.hProcess), ScopedHandle(pi.hThread), pi.dwProcessId};
}

std::wstring envValue(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    std::wstring part =
        s.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

bool isFile(const std::wstring& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  for (const auto& e : exts) {
    if (name.size() > e.size() &&
        CompareStringOrdinal(name.c_str() + name.size() - e.size(), static_cast<int>(e.size()),
                             e.c_str(), static_cast<int>(e.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

// A program given by its path, completed with one of PATHEXT's extensions when
// it has none of them. Only that one directory is looked at.
Result<std::wstring> givenProgramFile(std::string_view program) {
  std::wstring base = widen(program);
  std::wstring pathext = envValue(L"PATHEXT");
  std::vector<std::wstring> exts = split(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext, L';');
  if (hasExtension(base, exts) && isFile(base)) return base;
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return Error::make("exec: \"" + std::string(program) + "\": executable file not found");
}

// The file to start for `program`: a bare name from the system directory only
// (see programPathIn), a path as given.
Result<std::wstring> programFile(std::string_view program) {
  std::string dir = systemDirectory();
  if (dir.empty()) return windowsError("exec: \"" + std::string(program) + "\"", GetLastError());
  std::string path =
      programPathIn(program, dir, [](const std::string& p) { return isFile(widen(p)); });
  if (path == program) return givenProgramFile(program);  // named with its directory
  if (isFile(widen(path))) return widen(path);
  return Error::make("exec: \"" + std::string(program) + "\": executable file not found in " + dir);
}

HANDLE openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

// This process's environment block with `env` added, replacing variables of the
// same name (compared without regard to case, as Windows does).
std::wstring environmentWith(const EnvVars& env) {
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\\" start with '=': the name runs to the next one.
      size_t eq = entry.find(L'=', 1);
      std::string name = narrow(entry.substr(0, eq));
      bool replaced = false;
      for (const auto& kv : env) replaced = replaced || equalFoldAscii(name, kv.first);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [k, v] : env) block.append(widen(k + "=" + v)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// No deadline: wait as long as it takes.
constexpr ULONGLONG kNoDeadline = ~ULONGLONG(0);

DWORD msUntil(ULONGLONG deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : DWORD(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

// Appends what the pipe holds now to `out`; false once it is empty or broken.
bool readAvailable(HANDLE pipe, std::string& out) {
  char buf[65536];
  DWORD avail = 0, n = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return false;
  if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) {
    return false;
  }
  out.append(buf, n);
  return true;
}

// Reads a program's output into `out` while it runs, and once it has ended,
// what is left in the pipe; false when the deadline came first. A process it
// leaves behind (msiexec's helpers, a service an installer starts) may hold the
// pipe open for good: reading to the end of the pipe would then never return.
bool readUntilExit(HANDLE pipe, HANDLE process, ULONGLONG deadline, std::string& out) {
  for (;;) {
    if (readAvailable(pipe, out)) continue;
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer gone
    if (WaitForSingleObject(process, std::min<DWORD>(20, msUntil(deadline))) == WAIT_OBJECT_0) {
      while (readAvailable(pipe, out)) {
      }
      return true;
    }
    if (msUntil(deadline) == 0) return false;
  }
  return WaitForSingleObject(process, msUntil(deadline)) == WAIT_OBJECT_0;
}

// A job object that ends every process in it once its last handle is closed,
// should the agent itself end while they run.
Result<ScopedHandle> killOnCloseJob() {
  ScopedHandle job{CreateJobObjectW(nullptr, nullptr)};
  if (!job.isValid()) return windowsError("create job object", GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return windowsError("set job object limits", GetLastError());
  }
  return job;
}

// Ends every process in the job and waits a while for the last to go, so the
// files they ran from can be removed.
void endJob(HANDLE job) {
  TerminateJobObject(job, 1);
  for (int i = 0; i < 250; ++i) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr) ||
        info.ActiveProcesses == 0) {
      return;
    }
    Sleep(20);
  }
}

// Lets what a finished program left running (an application an installer
// starts at its end) outlive the job's handle.
void releaseJob(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

// A started program whose standard output and error go to a pipe, with the
// pipe's read end. `flags` are added to the creation flags.
struct CapturedProcess {
  StartedProcess child;
  ScopedHandle output;
};

Result<CapturedProcess> startCaptured(std::string_view program,
                                      const std::vector<std::string>& args, const EnvVars& env,
                                      DWORD flags) {
  auto path = programFile(program);
  if (!path.ok()) return path.err;

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ScopedHandle readEnd, writeEnd;
  if (!CreatePipe(readEnd.receive(), writeEnd.receive(), &sa, 0)) {
    return windowsError("create pipe", GetLastError());
  }
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  ScopedHandle nullIn{openNullDevice(GENERIC_READ)};

  STARTUPINFOW si = startupWithStdio(nullIn.get(), writeEnd.get());
  PROCESS_INFORMATION pi{};
  std::wstring cmdline = widen(windowsCommandLine(program, args));
  std::wstring block = env.empty() ? std::wstring() : environmentWith(env);
  if (!CreateProcessW(path.value.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      flags | (env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                      env.empty() ? nullptr : block.data(), nullptr, &si, &pi)) {
    return windowsError("exec: \"" + std::string(program) + "\"", GetLastError());
  }
  // Our copy of the write end goes when this returns, or the reader never
  // sees the pipe's end.
  return CapturedProcess{adopt(pi), std::move(readEnd)};
}

DWORD exitCodeOf(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace

std::string systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return narrow(std::wstring_view(buf, n));
}

std::string systemProgramPath(std::string_view program) {
  return programPathIn(program, systemDirectory(),
                       [](const std::string& p) { return isFile(widen(p)); });
}

void restrictDllSearchToSystem() {
  // With this one valid flag the call cannot fail.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Result<std::string> runProgram(std::string_view program, const std::vector<std::string>& args) {
  return runProgramEnv(program, args, {});
}

Result<std::string> runProgramEnv(std::string_view program, const std::vector<std::string>& args,
                                  const EnvVars& env) {
  auto started = startCaptured(program, args, env, 0);
  if (!started.ok()) return started.err;
  HANDLE process = started.value.child.process.get();
  std::string out;
  readUntilExit(started.value.output.get(), process, kNoDeadline, out);
  DWORD code = exitCodeOf(process);
  std::string trimmed(trimSpace(out));
  if (code == 0) return trimmed;
  return {std::move(trimmed), Error::make(exitStatusText(code))};
}

Result<ProgramExit> runProgramWithin(std::string_view program, const std::vector<std::string>& args,
                                     std::chrono::seconds limit) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(std::chrono::milliseconds(limit).count());
  auto job = killOnCloseJob();
  if (!job.ok()) return job.err;
  // Suspended until it is in the job, so nothing it starts escapes the job.
  auto started = startCaptured(program, args, {}, CREATE_SUSPENDED);
  if (!started.ok()) return started.err;
  StartedProcess& child = started.value.child;
  if (!AssignProcessToJobObject(job.value.get(), child.process.get())) {
    Error err = windowsError("assign job object", GetLastError());
    TerminateProcess(child.process.get(), 1);
    return err;
  }
  ResumeThread(child.thread.get());

  std::string out;
  if (!readUntilExit(started.value.output.get(), child.process.get(), deadline, out)) {
    endJob(job.value.get());
    // What it wrote before is kept.
    while (readAvailable(started.value.output.get(), out)) {
    }
    return {ProgramExit{std::string(trimSpace(out)), exitCodeOf(child.process.get())},
            Error::make("timed out after " + durationText(limit))};
  }
  releaseJob(job.value.get());
  return ProgramExit{std::string(trimSpace(out)), exitCodeOf(child.process.get())};
}

namespace {

DWORD creationFlags(StartStyle style) {
  return style == StartStyle::kDetached ? CREATE_NO_WINDOW | DETACHED_PROCESS : CREATE_NO_WINDOW;
}

// Starts a program with its standard streams on the null device.
Result<StartedProcess> startWithNullStdio(std::string_view program, std::wstring commandLine,
                                          StartStyle style) {
  auto path = programFile(program);
  if (!path.ok()) return path.err;

  ScopedHandle nullIn{openNullDevice(GENERIC_READ)}, nullOut{openNullDevice(GENERIC_WRITE)};
  STARTUPINFOW si = startupWithStdio(nullIn.get(), nullOut.get());
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.value.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      creationFlags(style), nullptr, nullptr, &si, &pi)) {
    return windowsError("exec: \"" + std::string(program) + "\"", GetLastError());
  }
  return adopt(pi);
}

}  // namespace

Result<uint32_t> startDetached(std::string_view program, const std::string& commandLine,
                               StartStyle style) {
  auto started = startWithNullStdio(program, widen(commandLine), style);
  if (!started.ok()) return started.err;
  // Detached: its handles go when `started` does.
  return static_cast<uint32_t>(started.value.id);
}

Error runQuiet(std::string_view program, const std::vector<std::string>& args, StartStyle style) {
  auto started = startWithNullStdio(program, widen(windowsCommandLine(program, args)), style);
  if (!started.ok()) return started.err;
  WaitForSingleObject(started.value.process.get(), INFINITE);
  return {};
}

bool processExists(uint32_t pid) {
  ScopedHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  // Access denied: it exists, it is just not ours to look at.
  if (!process.isValid()) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace gux
