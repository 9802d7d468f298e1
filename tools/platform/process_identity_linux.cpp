// The caller facts from /proc and fstat. Directories are held open while their entries are
// read, so a rename between two looks cannot mix two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "process_identity.hpp"

namespace tools::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.present = true;
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.uid = st.st_uid;
  f.mode = st.st_mode & 07777;
  f.device = st.st_dev;
  f.inode = st.st_ino;
  return f;
}

FileFacts fstat_facts(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return facts_of(st);
}

FileFacts entry_facts(int dirfd, const char* name, int flags) {
  struct stat st {};
  if (dirfd < 0 || ::fstatat(dirfd, name, &st, flags) != 0) return {};
  return facts_of(st);
}

// The target of a symbolic link such as /proc/PID/exe; "" when it cannot be read.
std::string link_target(int dirfd, const char* name) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The real user id from the "Uid:" line of a /proc/PID/status file.
bool real_uid_of(int procdir, std::uint32_t& uid) {
  Fd fd(::openat(procdir, "status", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    if (text.size() > 65536) break;
  }
  auto at = text.find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long value = 0;
  if (std::sscanf(text.c_str() + at + 5, "%lu", &value) != 1) return false;
  uid = static_cast<std::uint32_t>(value);
  return true;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CallerFacts readCallerFacts(std::string_view host_name) {
  CallerFacts facts;
  facts.parent_pid = static_cast<int>(::getppid());
  facts.real_uid = static_cast<std::uint32_t>(::getuid());

  // This executable, and the directory it was started from.
  Fd self(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  facts.self = fstat_facts(self.get());
  std::string self_path = link_target(AT_FDCWD, "/proc/self/exe");
  Fd self_dir(-1);
  if (!self_path.empty() && self_path.front() == '/' && !ends_with(self_path, " (deleted)")) {
    auto slash = self_path.rfind('/');
    std::string dir = slash == 0 ? "/" : self_path.substr(0, slash);
    std::string name = self_path.substr(slash + 1);
    Fd opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    facts.self_directory = fstat_facts(opened.get());
    FileFacts listed = entry_facts(opened.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
    facts.self_in_directory =
        listed.present && facts.self.present && listed.device == facts.self.device && listed.inode == facts.self.inode;
    if (opened.ok()) {
      std::string host(host_name);
      facts.host_entry = entry_facts(opened.get(), host.c_str(), AT_SYMLINK_NOFOLLOW);
    }
  }

  // The parent, looked at through its /proc directory held open.
  if (facts.parent_pid > 1) {
    std::string proc = "/proc/" + std::to_string(facts.parent_pid);
    Fd procdir(::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (procdir.ok() && real_uid_of(procdir.get(), facts.parent_uid)) {
      facts.parent_executable = entry_facts(procdir.get(), "exe", 0);  // follows the link to the file itself
      std::string target = link_target(procdir.get(), "exe");
      facts.parent_executable_deleted = target.empty() || ends_with(target, " (deleted)");
      facts.parent_read = facts.parent_executable.present;
    }
  }

  facts.parent_pid_again = static_cast<int>(::getppid());
  return facts;
}

}  // namespace tools::platform
