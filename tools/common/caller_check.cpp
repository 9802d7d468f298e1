#include "caller_check.hpp"

#include <sys/stat.h>

namespace tools {

namespace {

// Owned by root or by the real user, and writable by nobody else.
bool kept_by(const platform::FileFacts& f, std::uint32_t uid) {
  return f.present && (f.uid == 0 || f.uid == uid) && (f.mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_file(const platform::FileFacts& a, const platform::FileFacts& b) {
  return a.present && b.present && a.device == b.device && a.inode == b.inode;
}

}  // namespace

bool callerRule(const platform::CallerFacts& f) {
  // 1. A real parent (not the init process, not orphaned).
  if (f.parent_pid <= 1) return false;
  // 2. This executable and its directory are kept by root or the real user alone.
  if (!f.self.regular || !kept_by(f.self, f.real_uid)) return false;
  if (!f.self_in_directory) return false;
  if (!f.self_directory.directory || !kept_by(f.self_directory, f.real_uid)) return false;
  // 3. The parent runs under the real user, and runs the host entry of this directory, a
  //    regular file kept like the tool.
  if (!f.parent_read || f.parent_uid != f.real_uid) return false;
  if (f.parent_executable_deleted) return false;
  if (!f.host_entry.regular || !kept_by(f.host_entry, f.real_uid)) return false;
  if (!same_file(f.parent_executable, f.host_entry)) return false;
  // 4. The parent is still the same process.
  return f.parent_pid_again == f.parent_pid;
}

bool trustedQuorlaCaller() { return callerRule(platform::readCallerFacts(kHostName)); }

}  // namespace tools
