// The room on the disk of the data directory as people are told of it: how much is free, what
// failed for lack of it, and how the automatic copies of the database fare. What failed is kept in
// memory (App::disk) from the start on, by the writers that saw it fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/time.hpp"

namespace core {
class Database;  // core/database.hpp
}  // namespace core

namespace disk {

// What a write refused for lack of room would have kept.
enum class Lost {
  Audio,   // a chunk of a recording (the browser sends it again)
  Change,  // a change of the database (a form, a job's result)
};

// What the writers saw, as App::disk keeps it.
struct Seen {
  std::optional<domain::time::Instant> ran_out_at;  // the last write refused for lack of room
  Lost lost = Lost::Change;                         // what that write would have kept
  // Since when the automatic copies fail, none written since; nothing while they succeed.
  std::optional<domain::time::Instant> copies_failing_since;
  bool copies_short_of_room = false;  // the last copy failed for lack of room
};

// Behind a lock of its own; every call is short and takes no other lock.
class Report {
 public:
  // A write refused at `at` because the disk had no room for it.
  void ran_out(Lost lost, domain::time::Instant at);
  // A chunk of audio stored: chunks are no longer refused.
  void audio_stored();
  // True from a chunk refused for lack of room (ran_out with Lost::Audio) until one is stored.
  bool audio_refused() const;
  // An automatic copy written: the copies no longer fail.
  void copy_written();
  // An automatic copy not written at `at`; `for_room` when the disk had no room for it.
  void copy_failed(domain::time::Instant at, bool for_room);
  Seen seen() const;

 private:
  mutable std::mutex mutex_;
  Seen seen_;
  bool audio_refused_ = false;
};

// What the settings and diagnostics pages tell of the disk.
struct Status {
  std::optional<std::uint64_t> free_bytes;  // left on the data directory's disk; nothing when unknown
  std::size_t copies = 0;                   // automatic copies kept
  std::string newest_date;                  // the newest copy's date from its name ("AAAA-MM-DD"; "" for another name)
  bool copies_elsewhere = false;            // the copies' directory is on a file system of its own
  Seen seen;
};

// The status now: the room measured (Database::room) on the data directory `data_dir`, the
// automatic copies `copies` (backups::list: newest first), and what `report` (App::disk) saw.
// Reads the file system only; takes no database lock.
Status status(const core::Database& database, const std::filesystem::path& data_dir, const Report& report,
              const std::vector<std::filesystem::path>& copies);

}  // namespace disk
