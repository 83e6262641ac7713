/*
 * POSIX versions of the process functions, each starting its program with posix_spawnp and the
 * path systemProgramPath gives. The captured runs hand the child one pipe for both standard output
 * and standard error and a merge of environ with the extra variables. runProgramEnv then reads
 * that pipe to its end before reaping the child, while runProgramWithin alternates non-blocking
 * reads with WNOHANG waits until the child exits or the deadline passes. startDetached and
 * runQuiet put all three standard streams on /dev/null and ignore the StartStyle.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"

extern char** environ;

namespace gux {
namespace {

// posix_spawnp returns its error number instead of setting errno, so the number comes in as `err`;
// ENOENT gets a not-found message, every other code an errnoError prefixed "fork/exec".
Error spawnError(std::string_view program, int err) {
  if (err == ENOENT) {
    return Error::make("exec: \"" + std::string(program) +
                       "\": executable file not found in $PATH");
  }
  return errnoError("fork/exec " + std::string(program), err);
}

// The pointers point into the strings' own buffers, so `args` must outlive the result and must not
// be changed while it is used; the trailing null ends the list as exec requires.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string systemDirectory() {
  return {};
}

std::string systemProgramPath(std::string_view program) {
  // The check always answers false, so no candidate path is ever found to exist here.
  return programPathIn(program, systemDirectory(), [](const std::string&) { return false; });
}

void restrictDllSearchToSystem() {}

Result<std::string> runProgram(std::string_view program, const std::vector<std::string>& args) {
  return runProgramEnv(program, args, {});
}

namespace {

// A started program whose standard output and error go to the pipe `out`.
struct CapturedProcess {
  pid_t pid = 0;
  ScopedFd out;
};

// Starts `program` with `args` and this process's environment plus `env`; in
// a process group of its own when `ownGroup`, so the group can be ended whole.
Result<CapturedProcess> startCaptured(std::string_view program,
                                      const std::vector<std::string>& args, const EnvVars& env,
                                      bool ownGroup) {
  // A name on the search path or an absolute path; never a relative one.
  if (program.find('/') != std::string_view::npos && program.front() != '/') {
    return Error::make("exec: \"" + std::string(program) + "\": only names on the search path run");
  }
  // Variables named in `env` are dropped from the inherited list, then appended with their new
  // values: environ {HOME=/root, PATH=/usr/bin} and env {PATH, /opt} give HOME=/root, PATH=/opt.
  // Names compare case-sensitively.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || name == k;
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp = argvOf(envStrings);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other children; the dup2 copies on 1 and 2 are not
  // close-on-exec, so only they reach the program.
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  ScopedFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads input sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, which killpg(pid) in runProgramWithin depends
    // on.
    posix_spawnattr_setpgroup(&attr, 0);
  }

  // argv[0] is the name as given, not the resolved path.
  std::vector<std::string> all{std::string(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(all);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, systemProgramPath(program).c_str(), &actions, &attr, argv.data(),
                        envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Without this the parent's write end keeps the pipe open and a read never returns 0.
  writeEnd.reset();  // the child's copies are the pipe's only writers now
  if (rc != 0) return spawnError(program, rc);
  return CapturedProcess{pid, std::move(readEnd)};
}

// Retries only on EINTR; on any other failure the status stays 0 and reads as a clean exit.
int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Appends what the non-blocking pipe holds now to `out`; false at its end.
bool readAvailable(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN means still open but empty for now (true); 0 is end of pipe, and other errors also
      // give false.
      return n < 0 && errno == EAGAIN;
    }
  }
}

}  // namespace

Result<std::string> runProgramEnv(std::string_view program, const std::vector<std::string>& args,
                                  const EnvVars& env) {
  auto started = startCaptured(program, args, env, false);
  if (!started.ok()) return started.err;
  ScopedFd fd = std::move(started.value.out);
  std::string out;
  char buf[65536];
  for (;;) {
    // This read blocks until every holder of the write end, including anything the program
    // started, has closed it.
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  fd.reset();

  int status = waitForExit(started.value.pid);
  std::string trimmed(trimSpace(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return trimmed;
  // A program ended by a signal has no exit status, so the signal number is reported instead.
  Error err = WIFEXITED(status)
                  ? Error::make(exitStatusText(static_cast<uint32_t>(WEXITSTATUS(status))))
                  : Error::make("signal: " + std::to_string(WTERMSIG(status)));
  return {std::move(trimmed), err};
}

Result<ProgramExit> runProgramWithin(std::string_view program, const std::vector<std::string>& args,
                                     std::chrono::seconds limit) {
  // Taken before the start, so the start itself counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto started = startCaptured(program, args, {}, true);
  if (!started.ok()) return started.err;
  const pid_t pid = started.value.pid;
  const ScopedFd reader = std::move(started.value.out);
  const int fd = reader.get();
  // Non-blocking, so readAvailable returns once the pipe is drained instead of waiting for more.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Like the Windows runner, done when the program ends, though something it
  // started may still hold the pipe.
  std::string out;
  bool open = true, timedOut = false;
  int status = 0;
  for (;;) {
    if (open) open = readAvailable(fd, out);
    // 0 while the program runs; its exit ends the loop even if something it started still holds
    // the pipe.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The group id equals the pid (ownGroup), so this also kills what the program started within
      // its group.
      killpg(pid, SIGKILL);
      status = waitForExit(pid);
      timedOut = true;
      break;
    }
    // Waits up to 20 ms for output, then checks exit and deadline again.
    if (open) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (open) readAvailable(fd, out);

  // Code 0 remains for a timeout or a signal, where the error tells what happened.
  ProgramExit ended{std::string(trimSpace(out)), 0};
  if (timedOut) return {std::move(ended), Error::make("timed out after " + durationText(limit))};
  if (!WIFEXITED(status)) {
    return {std::move(ended), Error::make("signal: " + std::to_string(WTERMSIG(status)))};
  }
  ended.code = static_cast<uint32_t>(WEXITSTATUS(status));
  return ended;
}

Result<uint32_t> startDetached(std::string_view program, const std::string& commandLine,
                               StartStyle /*style*/) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session takes the child out of the agent's process group and off its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // Program "sh" with commandLine "echo hi" gives argv {"sh", "-c", "echo hi"}.
  std::vector<std::string> all{std::string(program), "-c", commandLine};
  std::vector<char*> argv = argvOf(all);
  pid_t pid = 0;
  int rc =
      posix_spawnp(&pid, systemProgramPath(program).c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawnError(program, rc);
  return static_cast<uint32_t>(pid);
}

Error runQuiet(std::string_view program, const std::vector<std::string>& args,
               StartStyle /*style*/) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<std::string> all{std::string(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(all);
  pid_t pid = 0;
  // No attributes: the child stays in the agent's process group.
  int rc = posix_spawnp(&pid, systemProgramPath(program).c_str(), &actions, nullptr, argv.data(),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawnError(program, rc);
  int status = 0;
  // The status is read only to reap the child; runQuiet reports nothing about how it ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

bool processExists(uint32_t pid) {
  // kill treats 0 as the caller's own group and a negative pid_t as a group, so ids that would
  // become those are rejected first.
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  // EPERM: it exists, it is just not ours to signal.
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace gux
