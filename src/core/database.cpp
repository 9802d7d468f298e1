#include "core/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"

using core::Database;
using core::LockedConn;

namespace {

// The batches of writes behind that one drain sees the database refuse in a row (another process
// holding its write lock past the busy time-out, each try waiting that long) before it leaves them
// waiting for a drain handed off for later.
constexpr int kBehindTries = 3;
// The wait before that later drain: the first, and the longest it grows to, doubling each time
// the database refuses again.
constexpr std::chrono::milliseconds kBehindRetry{1000};
constexpr std::chrono::milliseconds kBehindRetryMost{30000};

}  // namespace

Database::Database(db::Connection writer, db::RoomMeasure room, FullHook on_full, OffPath off_path,
                   std::shared_ptr<const base::Clock> clock)
    : room_(std::move(room)),
      on_full_(std::move(on_full)),
      kept_(std::move(clock)),
      writer_(std::move(writer)),
      off_path_(std::move(off_path)) {
  behind_->database = this;
  if (writer_) {
    // Counted twice: a reader that looked at the number while a commit was under way, and then
    // still read the rows before it, holds a number the second count makes old.
    sqlite3_commit_hook(
        writer_.raw(),
        [](void* database) {
          static_cast<Database*>(database)->committed();
          return 0;  // the commit goes on
        },
        this);
    // After a commit to the WAL file: a write went in, so writes are no longer refused. Taking
    // this hook replaces the library's own, which checkpoints once the log holds 1000 pages: that
    // is done here the same way.
    sqlite3_wal_hook(
        writer_.raw(),
        [](void* database, sqlite3* db, const char* name, int pages) {
          auto* self = static_cast<Database*>(database);
          self->committed();
          self->writes_refused_.store(false, std::memory_order_relaxed);
          if (pages >= 1000) (void)sqlite3_wal_checkpoint(db, name);
          return SQLITE_OK;
        },
        this);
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

LockedConn::LockedConn(std::unique_lock<std::mutex> lock, db::Connection& c, Database* writer)
    : lock_(std::move(lock)), c_(&c), writer_(writer) {
  if (lock_.owns_lock()) return;
  std::fprintf(stderr, "tallyroom: a locked connection was made without its lock\n");
  std::fflush(stderr);
  std::abort();
}

LockedConn::~LockedConn() {
  if (!writer_ || !lock_.owns_lock()) return;
  if (c_->ran_out_of_room()) writer_->room_ran_out(*c_);
  // What it said is its own: the next holder's commits say their own, or end everything.
  writer_->changing_.clear();
}

void LockedConn::changes(const kept::Key& key) const {
  if (!writer_) return;
  if (std::ranges::find(writer_->changing_, key) == writer_->changing_.end()) writer_->changing_.push_back(key);
}

LockedConn Database::conn() {
  std::unique_lock lock(writer_mutex_);
  writer_.rollback_if_open();
  changing_.clear();
  return LockedConn(std::move(lock), writer_, this);
}

void Database::committed() { kept_.committed(changing_.empty() ? nullptr : &changing_); }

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
  writes_refused_.store(true, std::memory_order_relaxed);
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

bool Database::writes_refused() const {
  if (!writes_refused_.load(std::memory_order_relaxed) || file_.empty()) return false;
  const std::optional<std::uint64_t> free = room_(std::filesystem::path(file_).parent_path());
  return !free || *free < static_cast<std::uint64_t>(db::kWalKept);
}

Database::~Database() {
  settle();
  std::lock_guard lock(behind_->mutex);
  behind_->database = nullptr;  // a drain handed off that has not run yet finds nothing to do
}

void Database::write_behind(std::string key, Write write, bool only_over) {
  {
    std::lock_guard lock(behind_->mutex);
    if (only_over && !behind_->waiting.contains(key) && !behind_->being_made.contains(key)) return;
    behind_->waiting.insert_or_assign(std::move(key), std::move(write));
    if (behind_->handed_off) return;  // the drain to come takes it
    behind_->handed_off = true;
  }
  if (off_path_ && off_path_(std::chrono::milliseconds(0), [behind = behind_] { drain(behind, true); })) return;
  drain(behind_, true);
}

void Database::settle() {
  drain(behind_, false);
  std::unique_lock lock(behind_->mutex);
  behind_->idle.wait(lock, [&] { return !behind_->making; });
}

void Database::drain(const std::shared_ptr<Behind>& behind, bool handed_off) {
  std::unique_lock lock(behind->mutex);
  int refused = 0;
  while (refused < kBehindTries) {
    behind->idle.wait(lock, [&] { return !behind->making; });
    if (!behind->database || behind->waiting.empty()) break;
    behind->making = true;
    Database* database = behind->database;
    lock.unlock();
    std::map<std::string, Write, std::less<>> batch;
    const bool made = database->make(batch);
    lock.lock();
    // A batch the database refused waits again, but for the writes that took its keys meanwhile.
    if (!made)
      for (auto& [key, write] : batch) behind->waiting.try_emplace(key, std::move(write));
    refused = made ? 0 : refused + 1;
    if (made) behind->retry_after = std::chrono::milliseconds(0);
    behind->being_made.clear();
    behind->making = false;
    behind->idle.notify_all();
  }
  if (!handed_off) return;
  // Refused every time: the writes are tried again later, off the path, by a drain that the
  // writes coming meanwhile leave to it. The Database lives while it is named here (its
  // destructor clears the name under this lock).
  if (refused == kBehindTries && behind->database && !behind->waiting.empty() && behind->database->off_path_) {
    behind->retry_after = std::clamp(behind->retry_after * 2, kBehindRetry, kBehindRetryMost);
    logging::warn("tallyroom::db", "writes behind wait to be tried again: the database refused them",
                  {{"writes", static_cast<std::uint64_t>(behind->waiting.size())},
                   {"retry_in_ms", static_cast<long long>(behind->retry_after.count())}});
    if (behind->database->off_path_(behind->retry_after, [behind] { drain(behind, true); })) return;
  }
  // Under the same lock as the last look at what waits: a write that comes after hands off a
  // drain of its own.
  behind->handed_off = false;
}

bool Database::make(std::map<std::string, Write, std::less<>>& batch) {
  auto c = conn();
  {
    // Taken once the writer is held: the writes that came while it was awaited are in the batch,
    // the last of a key in place of those before it.
    std::lock_guard lock(behind_->mutex);
    batch = std::exchange(behind_->waiting, {});
    for (const auto& [key, write] : batch) behind_->being_made.insert(key);
  }
  auto tx = db::Transaction::begin(*c);
  if (!tx) {
    logging::warn("tallyroom::db", "writes behind wait: the database refused a transaction",
                  {{"error", tx.error().log_text()}, {"writes", static_cast<std::uint64_t>(batch.size())}});
    return false;
  }
  for (auto& [key, write] : batch) write(*c);
  if (auto done = tx->commit(); !done)
    logging::warn("tallyroom::db", "writes behind not made", {{"error", done.error().log_text()}});
  return true;
}
