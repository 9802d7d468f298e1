/*
 * Starts child processes with posix_spawnp and waits for them against a deadline. The pid from
 * spawnProcess goes to waitFor or endProcess. A status other than -1 from waitFor means the child
 * is reaped, so its pid must not be used again; endProcess takes -1 as the sign to go on to
 * SIGKILL.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace desktop_test {

pid_t spawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const SpawnFiles& files, bool own_group) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  // All strings are built before any pointer is taken below, because growing this vector moves
  // them.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {files.input, files.output, files.error};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0) {
      // dup2 leaves the child's copy without close-on-exec, so callers can open their descriptors
      // with O_CLOEXEC.
      posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    } else {
      posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (files.extra >= 0) posix_spawn_file_actions_adddup2(&actions, files.extra, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec; a caller that ignores SIGPIPE would otherwise
  // pass that on to the child.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // A pidfd becomes readable when its process ends, which lets poll wait with a limit; waitpid has
  // none.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    if (n <= 0) return -1;
  }
  pid_t done;
  do {
    done = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return -1;
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void endProcess(pid_t pid, std::chrono::milliseconds grace) {
  // kill would take 0 or a negative number as a process group, or as every process for -1.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (waitFor(pid, grace) != -1) return;
  ::kill(pid, SIGKILL);
  waitFor(pid, std::chrono::seconds(10));
}

}  // namespace desktop_test
