#include "core/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"

Database::Database(db::Connection writer, db::RoomMeasure room, FullHook on_full)
    : room_(std::move(room)), on_full_(std::move(on_full)), writer_(std::move(writer)) {
  if (writer_) {
    // Counted twice: a reader that looked at the number while a commit was under way, and then
    // still read the rows before it, holds a number the second count makes old.
    sqlite3_commit_hook(
        writer_.raw(),
        [](void* counter) {
          static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_acq_rel);
          return 0;  // the commit goes on
        },
        &generation_);
    // After a commit to the WAL file. Taking this hook replaces the library's own, which
    // checkpoints once the log holds 1000 pages: that is done here the same way.
    sqlite3_wal_hook(
        writer_.raw(),
        [](void* counter, sqlite3* db, const char* name, int pages) {
          static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_acq_rel);
          if (pages >= 1000) (void)sqlite3_wal_checkpoint(db, name);
          return SQLITE_OK;
        },
        &generation_);
  }
  const char* file = writer_ ? sqlite3_db_filename(writer_.raw(), "main") : nullptr;
  if (!file || !*file) return;
  file_ = file;
  // As many as the blocking pool has threads (runtime.cpp), so no route body waits for one.
  // Opened now and read once (which opens the WAL file), so that their descriptors are held
  // before the server counts what it holds; one that cannot be opened is stood in for by the
  // writer.
  const unsigned n = std::max(8u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto& r = *readers_.emplace_back(std::make_unique<Reader>());
    auto opened = db::open_read_only(file_);
    if (opened && opened->execute_batch("SELECT count(*) FROM sqlite_schema")) r.conn = std::move(*opened);
    else r.failed = true;
  }
}

LockedConn::~LockedConn() {
  if (writer_ && lock_.owns_lock() && c_->ran_out_of_room()) writer_->room_ran_out(*c_);
}

LockedConn Database::conn() {
  std::unique_lock lock(writer_mutex_);
  writer_.rollback_if_open();
  return LockedConn(std::move(lock), writer_, this);
}

void Database::room_ran_out(db::Connection& c) {
  c.rollback_if_open();
  const std::optional<std::uint64_t> free =
      file_.empty() ? std::nullopt : room_(std::filesystem::path(file_).parent_path());
  // SQLite says "full" also when a table of its own runs out of room inside the file (FTS5's
  // segments): with room left on the disk, that is not the disk's doing.
  const bool disk_short = !free || *free < static_cast<std::uint64_t>(db::kWalKept);
  if (auto given = db::give_back_room(c); !given)
    logging::warn("tallyroom::db", "the room a refused write took in the WAL is not given back yet",
                  {{"error", given.error().log_text()}});
  if (!disk_short) return;
  logging::warn("tallyroom::db", "a write was refused: the disk of the database has no room left",
                {{"free_bytes", static_cast<long long>(free.value_or(0))}});
  if (on_full_) on_full_();
}

std::optional<LockedConn> Database::reader(Reader& r, std::unique_lock<std::mutex> lock) {
  if (r.failed) return std::nullopt;
  r.conn.rollback_if_open();
  return LockedConn(std::move(lock), r.conn);
}

LockedConn Database::read() {
  if (readers_.empty()) return conn();
  // Each thread starts at its own reader and takes the first free one; when all are busy it
  // waits for its own.
  thread_local const std::size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const std::size_t n = readers_.size();
  for (std::size_t k = 0; k < n; ++k) {
    Reader& r = *readers_[(start + k) % n];
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock) continue;
    if (auto held = reader(r, std::move(lock))) return std::move(*held);
  }
  Reader& own = *readers_[start % n];
  if (auto held = reader(own, std::unique_lock(own.mutex))) return std::move(*held);
  return conn();
}

bool Database::still_holds(const ReadMark& read) const {
  return read.generation == generation() && std::chrono::steady_clock::now() - read.at <= std::chrono::seconds(1);
}
