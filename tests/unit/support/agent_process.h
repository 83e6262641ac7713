// A program (usually the agent binary) run as a real process, for tests of
// what it does as a whole.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/fileio.h"

namespace gux::testing {

struct AgentRun {
  int status = -1;
  std::string out, err;
};

// Runs `bin` with `args` in `dir`, with exactly the environment `env`
// ("NAME=value" entries) and no input, and waits for it; its exit status (-1
// when it did not exit normally) and what it wrote to standard output and error.
inline AgentRun runProcess(const std::string& bin, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> vars = env;
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string outPath = dir + "/.out", errPath = dir + "/.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid;
  AgentRun r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readFile(outPath).value;
  r.err = readFile(errPath).value;
  ignoreError(removeFile(outPath), "temporary files of a test run");
  ignoreError(removeFile(errPath), "temporary files of a test run");
  return r;
}

}  // namespace gux::testing
