#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace gux {
namespace {

Error spawnError(std::string_view program, int err) {
  if (err == ENOENT) {
    return Error::make("exec: \"" + std::string(program) +
                       "\": executable file not found in $PATH");
  }
  return Error::make("fork/exec " + std::string(program) + ": " + std::strerror(err));
}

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
  return programPathIn(program, systemDirectory(), [](const std::string&) { return false; });
}

void restrictDllSearchToSystem() {}

Result<std::string> runProgram(std::string_view program, const std::vector<std::string>& args) {
  return runProgramEnv(program, args, {});
}

Result<std::string> runProgramEnv(std::string_view program, const std::vector<std::string>& args,
                                  const EnvVars& env) {
  // A name on the search path or an absolute path; never a relative one.
  if (program.find('/') != std::string_view::npos && program.front() != '/') {
    return Error::make("exec: \"" + std::string(program) + "\": only names on the search path run");
  }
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
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::make(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<std::string> all{std::string(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(all);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, systemProgramPath(program).c_str(), &actions, nullptr, argv.data(),
                        envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return spawnError(program, rc);
  }

  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string trimmed(trimSpace(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return trimmed;
  Error err = WIFEXITED(status)
                  ? Error::make(exitStatusText(static_cast<uint32_t>(WEXITSTATUS(status))))
                  : Error::make("signal: " + std::to_string(WTERMSIG(status)));
  return {std::move(trimmed), err};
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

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
  int rc = posix_spawnp(&pid, systemProgramPath(program).c_str(), &actions, nullptr, argv.data(),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawnError(program, rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

bool processExists(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  // EPERM: it exists, it is just not ours to signal.
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace gux
