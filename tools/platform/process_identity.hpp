// What the caller check needs to know about this process, its executable and its parent, read
// from the kernel as plain values. The rule that judges them lives with the caller check.
#pragma once

#include <cstdint>
#include <string_view>

namespace tools::platform {

// One file as seen by stat (a link itself, never its target, where the name says "entry").
struct FileFacts {
  bool present = false;  // the file could be looked at
  bool regular = false;
  bool directory = false;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct CallerFacts {
  int parent_pid = 0;          // the parent process id, first read
  std::uint32_t real_uid = 0;  // this process's real user id

  FileFacts self;                  // this process's executable
  FileFacts self_directory;        // the directory the executable was started from
  bool self_in_directory = false;  // that directory's entry of the executable's name is the executable

  bool parent_read = false;      // the parent's user and executable could be read
  std::uint32_t parent_uid = 0;  // the parent's real user id
  FileFacts parent_executable;   // the file the parent runs
  bool parent_executable_deleted = false;

  FileFacts host_entry;  // the entry named `host_name` in this executable's directory

  int parent_pid_again = 0;  // the parent process id, read last
};

// Reads the facts in the order of the fields above; what cannot be read stays at its default.
CallerFacts readCallerFacts(std::string_view host_name);

}  // namespace tools::platform
