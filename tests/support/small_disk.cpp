/*
 * Mounts a small tmpfs through a child shell and fills it to a wanted level. The constructor makes
 * the mount point, starts the shell with a pipe on its input and another on its output, and reads
 * until the mount is reported or fails. path_ is set last, on success only; the earlier exits
 * leave a reason in error_. The open write end in hold_ keeps the mount alive, so the destructor
 * closes it and then waits for the shell to clean up.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/db.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace testsupport {

namespace {

// What the helper writes once the file system is mounted.
constexpr std::string_view kMounted = "mounted\n";

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  char dir[] = "/tmp/tallyroom-small-disk-XXXXXX";
  if (!::mkdtemp(dir)) {
    error_ = std::string("no directory to mount on: ") + std::strerror(errno);
    return;
  }
  int in[2];
  int out[2];
  // Close-on-exec matters for in[1]: with a copy of it in the guardian, cat would never see its
  // input end.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("no pipe: ") + std::strerror(errno);
    ::rmdir(dir);
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("no pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    ::rmdir(dir);
    return;
  }
  // The guardian mounts, says so, waits for its standard input to end (this object gone, or this
  // process dead), then unmounts and removes the directory. It runs in a session of its own, so
  // that what ends the test's process group leaves it to clean up.
  const std::string size = std::to_string(bytes);
  // The shell takes dir as $0 and size as $1. The ; after cat lets umount and rmdir run even when
  // the mount failed.
  std::vector<std::string> args{
      "sh", "-c",
      "mount -t tmpfs -o \"size=$1,mode=0755\" tmpfs \"$0\" && echo mounted && cat >/dev/null; "
      "umount -l \"$0\" 2>/dev/null; rmdir \"$0\"",
      dir, size};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  hold_ = in[1];
  if (spawned != 0) {
    error_ = std::string("the guardian did not start: ") + std::strerror(spawned);
    ::close(out[0]);
    ::rmdir(dir);
    return;
  }
  pid_ = pid;

  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (said.find(kMounted) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The stream ends early when the mount fails and the shell exits; its complaint is then in
    // said, as both its outputs share the pipe.
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (said.find(kMounted) == std::string::npos) {
    error_ = "no small file system could be mounted (it needs root): " + said;
    return;
  }
  path_ = dir;
}

SmallDisk::~SmallDisk() {
  // Close before waiting: the guardian ends only once its input does, so the other order would
  // hang.
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::uint64_t SmallDisk::free() const { return db::free_room(path_).value_or(0); }

void SmallDisk::leave_free(std::uint64_t bytes) {
  const std::filesystem::path filler = path_ / "filler";
  std::error_code ec;
  std::uint64_t taken = std::filesystem::exists(filler, ec) ? std::filesystem::file_size(filler, ec) : 0;
  const std::uint64_t free_now = free();
  // The filler's present size counts as room to share out again: with 4'000'000 free and a filler
  // of 26'000'000, asking for 10'000'000 makes the new filler 20'000'000.
  const std::uint64_t wanted = free_now + taken > bytes ? free_now + taken - bytes : 0;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << filler << ": " << std::strerror(errno);
  int rc = ::ftruncate(fd, 0);
  // posix_fallocate takes real pages, where a longer ftruncate would leave a hole, and it never
  // shrinks a file, hence the cut to 0 first. It returns its error number while ftruncate sets
  // errno, so the message below tells them apart.
  if (rc == 0 && wanted > 0) rc = ::posix_fallocate(fd, 0, static_cast<off_t>(wanted));
  ::close(fd);
  ASSERT_EQ(rc, 0) << "the filler of " << wanted << " bytes: " << std::strerror(rc < 0 ? errno : rc);
  // The file system counts in pages: what is left is within one of what was asked.
  EXPECT_LE(free(), bytes + 4096) << "free after the filler";
}

}  // namespace testsupport
