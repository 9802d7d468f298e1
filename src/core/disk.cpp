/*
 * Records refused writes and failed copies under one mutex, and joins a snapshot of them with
 * fresh file system measurements into one status. The snapshot is a copy, so the lock is never
 * held while the disk is measured.
 */
#include "core/disk.hpp"

#include <sys/stat.h>

#include "core/database.hpp"

namespace disk {

void Report::ran_out(Lost lost, domain::time::Instant at) {
  std::lock_guard lock(mutex_);
  seen_.ran_out_at = at;
  seen_.lost = lost;
  // A refused Change leaves this flag as it was; only audio_stored clears it.
  if (lost == Lost::Audio) audio_refused_ = true;
}

void Report::audio_stored() {
  std::lock_guard lock(mutex_);
  audio_refused_ = false;
}

bool Report::audio_refused() const {
  std::lock_guard lock(mutex_);
  return audio_refused_;
}

void Report::copy_written() {
  std::lock_guard lock(mutex_);
  seen_.copies_failing_since.reset();
  seen_.copies_short_of_room = false;
}

void Report::copy_failed(domain::time::Instant at, bool for_room) {
  std::lock_guard lock(mutex_);
  // Keeps the first failure of a run: failures at 1:00 and 2:00 leave 1:00, until copy_written
  // resets it.
  if (!seen_.copies_failing_since) seen_.copies_failing_since = at;
  seen_.copies_short_of_room = for_room;
}

Seen Report::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

Status status(const core::Database& database, const std::filesystem::path& data_dir, const Report& report,
              const std::vector<std::filesystem::path>& copies) {
  Status out;
  out.free_bytes = database.room(data_dir);
  out.copies = copies.size();
  if (!copies.empty()) {
    const std::string name = copies.front().stem().string();
    // The prefix is ten characters long, so substr(10) leaves what follows it.
    if (name.starts_with("tallyroom-")) out.newest_date = name.substr(10);
  }
  // The copies' directory (backups::daily's) may be a disk of its own: its lack of room is not
  // the data's.
  struct stat data {};
  struct stat copies_dir {};
  // If either stat fails, as when no copies' directory exists, this stays false.
  out.copies_elsewhere = ::stat(data_dir.c_str(), &data) == 0 &&
                         ::stat((data_dir / "backups").c_str(), &copies_dir) == 0 && data.st_dev != copies_dir.st_dev;
  out.seen = report.seen();
  return out;
}

}  // namespace disk
