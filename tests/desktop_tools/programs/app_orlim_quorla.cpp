// app.orlim.quorla PROGRAM [ARGUMENT...]: the host app's stand-in, for tests only (never
// installed). Runs PROGRAM as its child on the same standard streams, passes SIGTERM and
// SIGINT on to it, and exits with the child's status, or 128 + the signal that killed it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int number) {
  if (child_pid > 0) ::kill(child_pid, number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: app.orlim.quorla PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  // Held until the child exists, so that no signal is lost or taken by the default action.
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigprocmask(SIG_BLOCK, &held, &before);

  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("app.orlim.quorla: fork");
    return 1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execv(argv[1], argv + 1);
    std::perror("app.orlim.quorla: exec");
    ::_exit(127);
  }
  child_pid = pid;
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
