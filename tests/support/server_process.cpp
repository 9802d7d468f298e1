// A `tallyroom` server started as a process of its own on a free port (ServerProcess): its start,
// its output read as it comes, its stop.
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "domain/percent.hpp"
#include "support/builders.hpp"
#include "support/forms.hpp"
#include "support/support_parts.hpp"
#include "support/wait.hpp"
#include "top/boot.hpp"

namespace testsupport {

using namespace parts;

// ---- ServerProcess ----

namespace {

// Folds both kinds of ending into one number, as shells do: exit code 3 stays 3, and a death by
// SIGKILL (9) becomes 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ServerProcess::ServerProcess(const std::map<std::string, std::string>& extra, std::optional<unsigned> descriptors) {
  std::map<std::string, std::string> env{
      {"TALLYROOM_BIND", "127.0.0.1:0"},
      {"TALLYROOM_DATA_DIR", data_dir().string()},
      {"TALLYROOM_WORKER", "0"},
  };
  // The caller's values come last, so they replace the defaults above. Port 0 in the default
  // address lets the kernel choose, which is why the real port is read from the output later.
  for (const auto& [k, v] : extra) env[k] = v;

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // prlimit(1) sets the limit and then runs the server in its place, under the same pid.
  std::vector<std::string> command = tallyroom_command({"serve"});
  // Soft and hard limits get the same number, so 64 becomes "--nofile=64:64" and the server cannot
  // raise its own limit without privilege.
  if (descriptors) {
    const std::string n = std::to_string(*descriptors);
    command.insert(command.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
  }
  // The parent's copy of the write end is closed straight after the start. While it stayed open,
  // the reader would never see the end of the output, even with the server gone.
  const std::optional<pid_t> pid = spawn(std::move(command), env, out[1], dir_.path() / "stderr");
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    throw std::runtime_error("cannot start tallyroom serve");
  }
  pid_ = *pid;
  out_fd_ = out[0];
  // A pidfd becomes readable when the process exits, which lets wait_exit() poll for the exit with
  // a time limit.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Started only after out_fd_ is set, because the thread reads from it at once.
  reader_ = std::thread([this] { read_output(); });

  auto line = wait_for_line([](std::string_view l) { return l.starts_with("Tallyroom em http://"); });
  if (!line) {
    ::kill(pid_, SIGKILL);
    throw std::runtime_error("tallyroom serve did not print \"Tallyroom em http://...\" within " +
                             std::to_string(kWaitLimit.count()) + " s; " + describe());
  }
  url_ = line->substr(std::string_view("Tallyroom em ").size());
  port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

ServerProcess::~ServerProcess() {
  // A process already collected is not signalled, because its pid may belong to another one by
  // now.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The kill comes before the join, since the reader stops only when the pipe ends, and the
  // descriptor is closed after the join, so the thread never reads a closed one.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Runs on the reader thread. It blocks in read without holding mutex_, then moves complete lines
// into lines_ under it. For "ab\ncd" the line "ab" is published and "cd" waits in `partial` for
// its newline.
void ServerProcess::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Output that ends without a newline still counts as a line. It is added under the same lock
  // that sets eof_, so a waiter that sees the end sees this line too.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

std::vector<std::string> ServerProcess::lines() const {
  // Returns a copy made under the lock, since the reader may be adding lines meanwhile.
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> ServerProcess::wait_for_line(const std::function<bool(std::string_view)>& pred,
                                                        std::chrono::milliseconds limit) const {
  // `pred` is called with mutex_ held, so it must not call lines() or describe(), which take the
  // same lock.
  std::unique_lock lock(mutex_);
  // An index stays valid when the vector grows during a wait, and it lets each line be tested
  // once.
  std::size_t seen = 0;
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) return lines_[seen];
    // Tested after the lines, so a match in the last output is found even when the server has
    // already ended.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have come in just as the time ran out, so they get one last look.
      for (; seen < lines_.size(); ++seen)
        if (pred(lines_[seen])) return lines_[seen];
      return std::nullopt;
    }
  }
}

// Standard error goes to a file, not through the reader thread, so this returns whatever has been
// written by the time of the call.
std::string ServerProcess::err() const { return read_file(dir_.path() / "stderr"); }

namespace {

// What a running process's descriptors are, by kind ("socket 12, anon_inode:[eventpoll] 4, ..."),
// with every file named.
std::string descriptors_of(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // A descriptor may be closed between the listing and this read; it is left out rather than
    // reported.
    if (link_ec) continue;
    // The link text carries an inode number, as in "socket:[5123]"; cutting it off lets all
    // sockets count as one kind.
    if (target.starts_with("socket:")) target = "socket";
    else if (target.starts_with("pipe:")) target = "pipe";
    ++kinds[target];
  }
  if (ec) return "unknown (" + ec.message() + ")";
  int total = 0;
  std::string out;
  for (const auto& [kind, n] : kinds) {
    total += n;
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kind, n);
  }
  return fmt::format("{}: {}", total, out);
}

}  // namespace

std::string ServerProcess::describe() const {
  std::string out = "standard output:";
  for (const auto& line : lines()) out += "\n  " + line;
  out += "\nstandard error:\n" + err();
  // Asked only while the process has not been collected, since its /proc entry is gone afterwards.
  if (!exited_ && pid_ > 0) out += "\ndescriptors " + descriptors_of(pid_);
  return out;
}

int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  // A process can be collected only once, so the first status is kept and later calls return it. A
  // result of -1 means that no exit was seen.
  if (exited_) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
  }
  int status = 0;
  // The poll only tells that the process has ended; this call collects it and gets its status.
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  exited_ = true;
  status_ = decode_status(status);
  return status_;
}

int ServerProcess::interrupt(std::chrono::milliseconds limit) {
  // After the exit no signal is sent and the kept status is returned.
  if (exited_) return status_;
  ::kill(pid_, SIGINT);
  return wait_exit(limit);
}

}  // namespace testsupport
