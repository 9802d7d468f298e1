// A file system of its own with little room, for the tests of what a full disk does: a tmpfs of
// the size asked for, mounted on a fresh directory under /tmp. A guardian process of its own
// session holds it and unmounts it (and removes the directory) as soon as this object goes, or
// the test process dies however it dies. Mounting needs the right to (root, as CI runs): without
// it the object says why and the test skips.
//
//   testsupport::SmallDisk disk(32'000'000);
//   if (!disk.error().empty()) GTEST_SKIP() << disk.error();
//   disk.leave_free(4'000'000);
//   ... TALLYROOM_DATA_DIR = disk.path() / "data" ...
//
// Declare it before whatever opens files on it, so that those are closed before it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // "" once it is mounted; otherwise why it is not.
  const std::string& error() const { return error_; }
  // The root of the file system.
  const std::filesystem::path& path() const { return path_; }
  // The room left on it, as db::free_room measures it (0 when it cannot be measured).
  std::uint64_t free() const;
  // Takes room with a file ("filler" in the root, grown or cut) until only `bytes` are left; a
  // failure fails the test.
  void leave_free(std::uint64_t bytes);

 private:
  std::string error_;
  std::filesystem::path path_;
  int pid_ = -1;
  int hold_ = -1;  // the guardian's standard input: it unmounts when this closes
};

}  // namespace testsupport
