// The one database of the process: its writing connection, the readers beside it, what is kept in
// memory of its reads (kept.hpp), told of each commit and of what it changes, and the room left on
// its disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "core/kept.hpp"
#include "runtime/fiber.hpp"
#include "store/db.hpp"

namespace core {

class Database;

// A connection, held under its lock until this guard goes away.
//
// The lock rule, the same for every connection of the Database: a guard is held for one
// synchronous unit of work and never across a request to another server or a fiber's suspension.
// The lock belongs to the thread that took it: a wait while the guard lives ends the process
// (fiber::HeldLock). The guard of the writing connection gives back, before it lets go, the room
// that a write refused for lack of room left taken (Database::room_ran_out).
//
// A function that needs the lock held takes `const LockedConn&`, so its caller shows the guard it
// holds.
//
// What a write changes is said on the guard of the writing connection before it commits (changes):
// every commit made under the guard ends the kept reads of what it said, and those alone; a commit
// under a guard that said nothing ends every kept read (kept.hpp).
class LockedConn {
 public:
  // Requires: `lock` owns its mutex; one that does not ends the process with a message.
  LockedConn(std::unique_lock<std::mutex> lock, db::Connection& c, Database* writer = nullptr);
  LockedConn(LockedConn&& o) noexcept
      : lock_(std::move(o.lock_)), c_(o.c_), writer_(std::exchange(o.writer_, nullptr)), held_(std::move(o.held_)) {}
  LockedConn(const LockedConn&) = delete;
  ~LockedConn();
  db::Connection& operator*() const { return *c_; }
  db::Connection* operator->() const { return c_; }
  // Says that the commits made under this guard change the rows of `key` (an account's, a
  // session's): said of all they change, before they commit. Nothing on a reader, which commits
  // nothing.
  void changes(const kept::Key& key) const;

 private:
  std::unique_lock<std::mutex> lock_;
  db::Connection* c_;
  Database* writer_;
  fiber::HeldLock held_;
};

class Database {
 public:
  // Told when a write of the writing connection was refused because the database's disk had no
  // room left for it (the App keeps it in disk::Report).
  using FullHook = std::function<void()>;
  // Runs work off its caller's path (on the blocking pool) once `after` has passed (at once for
  // none) and says so; false when there is nowhere to run it, and the caller runs it itself.
  using OffPath = std::function<bool(std::chrono::milliseconds after, std::move_only_function<void()> work)>;
  // A write that waits to be made (write_behind): it runs under the writer's lock.
  using Write = std::function<void(db::Connection& c)>;

  // Takes the writing connection (an empty one: a database of no file that a test leaves shut)
  // and opens its readers. `room` measures the room left on a directory's file system:
  // db::free_room, or what a test hands in. The writes behind are made `off_path`. What is kept of
  // its reads goes by `clock` (the system's when null).
  Database(db::Connection writer, db::RoomMeasure room, FullHook on_full, OffPath off_path = {},
           std::shared_ptr<const base::Clock> clock = nullptr);
  // Makes the writes behind that still wait first.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Locks the one writing connection. A transaction left open by a holder that failed is rolled
  // back first.
  LockedConn conn();
  // Locks a read-only connection for work that writes nothing. Readers run beside each other and
  // beside the writer (the database is in WAL mode) and see everything committed before they
  // start. A database that is not a file, or a reader that cannot be opened, gives the writing
  // connection instead.
  LockedConn read();
  // A number that grows with every commit of the writing connection, as the commit starts and
  // again once readers can see it, and with every change counted (kept::Memory::changed).
  std::uint64_t generation() const { return kept_.count(); }
  // What is kept in memory of its reads, told of every commit and of what it changes.
  kept::Memory& kept() { return kept_; }
  // A write whose caller need not wait for it (what a read found out, to be told on later pages):
  // made soon by the writing connection off the caller's path, where it may wait for the writer
  // as long as it takes, together with the others waiting then in one transaction; without a path
  // off (no runtime: the commands, most tests), at once on the calling thread. `key` names what
  // it sets: it replaces a write of the same key that has not been made. With `only_over`, it is made only to take the
  // place of a write of its key that waits or is being made (its caller found nothing to change but what that write
  // would). `write` must not wait; what fails in it is its own to ignore. A batch the database refuses to begin
  // (another process holds its write lock) waits to be made again: at once, up to three times in a row, then off the
  // path once a while has passed (a second, then twice as long each time, at most half a minute), until it is made
  // or the Database goes. Requires: the caller does not hold the writing connection.
  void write_behind(std::string key, Write write, bool only_over = false);
  // Makes the writes behind that wait now, on the calling thread, and returns once they and those
  // being made are done. Requires: the caller does not hold the writing connection.
  void settle();
  // The room left on the file system of `dir`; nothing when it cannot be measured.
  std::optional<std::uint64_t> room(const std::filesystem::path& dir) const { return room_(dir); }
  // That measure, for the work that checks its room as it goes (a copy of the database).
  const db::RoomMeasure& room_measure() const { return room_; }
  // True while writes fail for lack of room: the last write of the writing connection was refused
  // because the disk was short of room (room_ran_out), none has gone in since, and the disk is
  // still short (less than db::kWalKept free, measured now).
  bool writes_refused() const;

 private:
  friend class LockedConn;
  struct Reader {
    std::mutex mutex;
    db::Connection conn;  // opened with the Database
    bool failed = false;  // could not be opened: the writer stands in
  };
  std::optional<LockedConn> reader(Reader& r, std::unique_lock<std::mutex> lock);
  // The writes behind: those waiting, by key, and the drain that makes them. Shared with a drain
  // handed off the path, which finds `database` null once the Database has gone.
  struct Behind {
    std::mutex mutex;
    std::condition_variable idle;  // a batch was made
    std::map<std::string, Write, std::less<>> waiting;
    std::set<std::string, std::less<>> being_made;  // the keys of the batch under way
    bool handed_off = false;                        // a drain off the path is to come, or runs
    bool making = false;                            // a batch is being made
    std::chrono::milliseconds retry_after{0};       // the wait before a drain refused is tried again
    Database* database = nullptr;
  };
  // Makes the waiting writes, batch after batch, until none waits; `handed_off` when it is the
  // drain handed off the path, which, when the database refused its batches, hands off the next
  // try for later.
  static void drain(const std::shared_ptr<Behind>& behind, bool handed_off);
  // Takes the waiting writes into `batch` once it holds the writer, and makes them in one
  // transaction; false, nothing made, when the database refused to begin one. Requires: the writer
  // is not held by the caller.
  bool make(std::map<std::string, Write, std::less<>>& batch);
  // After a write of the writing connection was refused for lack of room (its lock held, its
  // guard letting go): the transaction rolled back, the WAL's room given back
  // (db::give_back_room; a failure is logged) and, when the disk is short, the refusal told.
  void room_ran_out(db::Connection& c);

  // Tells the kept reads of a commit of the writing connection, and of what its guard said it
  // changes. Requires: the writer's lock is held (the hooks run in its commits).
  void committed();

  const db::RoomMeasure room_;
  const FullHook on_full_;
  kept::Memory kept_;
  std::mutex writer_mutex_;
  db::Connection writer_;
  // What the guard holding the writer said its commits change (LockedConn::changes). Under the
  // writer's lock.
  std::vector<kept::Key> changing_;
  std::atomic<bool> writes_refused_{false};  // set by room_ran_out, cleared by the next commit
  std::string file_;                         // empty when the database is not a file of its own
  std::vector<std::unique_ptr<Reader>> readers_;
  const OffPath off_path_;
  const std::shared_ptr<Behind> behind_ = std::make_shared<Behind>();
};

}  // namespace core
