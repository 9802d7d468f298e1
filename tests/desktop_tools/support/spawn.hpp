// Starting and waiting for child processes, shared by the peers and the tool runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace desktop_test {

struct SpawnFiles {
  int input = -1;   // descriptor for standard input; -1: /dev/null
  int output = -1;  // standard output; -1: /dev/null
  int error = -1;   // standard error; -1: /dev/null
  int extra = -1;   // given to the child as descriptor 3 when not -1
};

// Starts `argv` (the program looked up on this process's PATH) with exactly `env`, default
// signal dispositions and no blocked signals; in a process group of its own when `own_group`.
// The pid, or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const SpawnFiles& files, bool own_group = false);

// Waits up to `limit` for `pid` to end; its exit status (128 + signal when killed), or -1 when
// it is still running.
int waitFor(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then after `grace` SIGKILL; always reaps the process.
void endProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace desktop_test
