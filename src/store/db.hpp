// The SQLite database: connection, statements with numbered parameters, rows, transactions,
// the migration runner (db.cpp), backup and restore (copies.cpp), the room on the disk and the
// upkeep owed (room.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// A failure of the database library: its extended result code and message, or "no row" when a
// query that must return exactly one row returned none.
struct DbError {
  int code = 0;
  std::string message;
  bool no_row = false;
};

// A database failure as a person sees it: no row is NotFound; a constraint failure is Conflict, or
// Invalid when a trigger refused an assignee who does not attend; a disk without room is
// AppError::no_room; anything else is Internal.
base::AppError app_error(const DbError& e);

using Blob = std::vector<std::uint8_t>;

// One value, as bound to a parameter or read from a column.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(unsigned v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

  // Conversions with SQLite's usual leniency: NULL reads as 0 or "", numbers as text, etc.
  std::int64_t as_i64() const;
  double as_f64() const;
  std::string as_text() const;
  Blob as_blob() const;
  std::optional<std::string> as_opt_text() const;
  std::optional<std::int64_t> as_opt_i64() const;

 private:
  Storage v_;
};

using Params = std::initializer_list<Value>;

// One result row, copied out of the statement.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  bool is_null(std::size_t i) const { return at(i).is_null(); }
  std::int64_t i64(std::size_t i) const { return at(i).as_i64(); }
  double f64(std::size_t i) const { return at(i).as_f64(); }
  std::string text(std::size_t i) const { return at(i).as_text(); }
  Blob blob(std::size_t i) const { return at(i).as_blob(); }
  std::optional<std::string> opt_text(std::size_t i) const { return at(i).as_opt_text(); }
  std::optional<std::int64_t> opt_i64(std::size_t i) const { return at(i).as_opt_i64(); }

 private:
  std::vector<Value> values_;
};

class Connection;
struct KeptStatements;  // a connection's statements kept for reuse, and what its calls ran into (db.cpp)

// A prepared statement; reset and rebound for each use.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order, after a reset.
  base::Result<void> bind(std::initializer_list<Value> params);
  base::Result<void> bind(const std::vector<Value>& params);
  // Steps once: true when a row is ready (read it with row()).
  base::Result<bool> step();
  Row row() const;
  base::Result<void> reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s, std::shared_ptr<KeptStatements> kept)
      : db_(db), stmt_(s), kept_(std::move(kept)) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

// One SQLite connection. Not thread-safe: callers serialise its use (the lock of core/database.hpp).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* raw);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs a batch of statements separated by semicolons (no parameters).
  base::Result<void> execute_batch(std::string_view sql);
  // Runs one statement with parameters; returns the number of rows it changed.
  base::Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params = {});
  base::Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params);
  // All rows of a query.
  base::Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Value> params = {});
  base::Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params);
  // The first row, or nothing.
  base::Result<std::optional<Row>> query_opt(std::string_view sql, std::initializer_list<Value> params = {});
  base::Result<std::optional<Row>> query_opt(std::string_view sql, const std::vector<Value>& params);
  // The first row; NotFound when there is none.
  base::Result<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});
  base::Result<Row> query_one(std::string_view sql, const std::vector<Value>& params);

  base::Result<Statement> prepare(std::string_view sql);

  // True inside an open transaction.
  bool in_transaction() const;
  // Rolls back a transaction left open, if any.
  void rollback_if_open();
  std::int64_t last_insert_rowid() const;

  // The current failure of the connection, as the error of the last call.
  DbError last_error() const;

  // True when a call of this connection failed for lack of room (SQLITE_FULL: the disk, or the
  // file's page limit) since the last time this was asked; asking clears it.
  bool ran_out_of_room();

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // Starts "BEGIN IMMEDIATE" (writers) or "BEGIN DEFERRED".
  static base::Result<Transaction> begin(Connection& c, bool immediate = true);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  base::Result<void> commit();

 private:
  explicit Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
};

// What the WAL file keeps of its size once a checkpoint let it start again (journal_size_limit):
// about the 1000 pages after which the writer checkpoints. Room it took beyond that goes back.
inline constexpr std::int64_t kWalKept = 4 * 1024 * 1024;

// Opens or creates the database file with WAL (its file cut back to kWalKept after each restart),
// foreign keys, secure delete and a 5 s busy time-out. Creates the parent directory when missing.
// A file it creates has mode 0600, and so do the -wal and -shm files beside it. URI names
// ("file:...") are passed to SQLite as they are. A failure that the place of the file explains (a
// full or read-only disk, a directory this user may not write: with_cause_told) is told so.
base::Result<Connection> open(const std::filesystem::path& path);

// The least room on the database's disk with which a failure to open it or bring it up to date
// is not put down to the disk: the -shm file (32 KB) and the first pages of the WAL.
inline constexpr std::int64_t kRoomToOpen = 1'000'000;

// `error` as it is, unless it is an internal error that the place of the database explains, told
// then as what an operator must mend, in Portuguese, the library's own text after it: the disk of
// the file `database` with less than kRoomToOpen free (SQLite tells a -shm or WAL file it cannot
// grow as an I/O error, which hides the cause: AppError::no_room, its diagnostic with the room
// left); the disk mounted read-only; its directory (or the file itself) that this user may not
// write. A directory that does not exist yet is judged by the nearest one above it.
base::AppError with_cause_told(base::AppError error, const std::filesystem::path& database);

// Opens an existing database file read-only without creating it.
base::Result<Connection> open_read_only(const std::filesystem::path& path);

// Applies pending migrations in version order, each in its own transaction recorded in
// schema_migrations with `now` as its time; returns the versions applied (empty when current).
// A failing migration is rolled back whole and its error returned; earlier ones stay applied.
base::Result<std::vector<std::int64_t>> migrate(Connection& c, std::chrono::system_clock::time_point now);

// Undoes the newest applied migration in one transaction and returns its version; nothing when
// none was applied. A version this program does not know fails with "unknown migration version".
base::Result<std::optional<std::int64_t>> rollback(Connection& c);

// What a copy may take the place of at its destination: a database (or an empty file) only, as a
// name an operator typed, or any file, as the program's own names.
enum class Replaces { Database, AnyFile };

// Which files of a directory are leftovers of copies that never finished (a file name).
using LeftoverName = bool (*)(std::string_view name);

// True for the name a copy is written under until it is complete (".partial-" and 32 lowercase
// hexadecimal digits) and for the names of the files SQLite keeps beside such a file ("-journal",
// "-wal", "-shm" after it).
bool is_unfinished_copy_name(std::string_view name);

// Removes the files in `dir` whose names `leftover` accepts, unless a copy is being written there
// (by this process or another: Copy holds the directory's lock); gives how many went (0 when the
// directory is locked or cannot be read). Never fails: what it misses waits for the next copy.
std::size_t remove_unfinished_copies(const std::filesystem::path& dir, LeftoverName leftover);

// The file of the connection's main database; empty for one in memory.
std::filesystem::path file_of(const Connection& c);

// A copy of the database being written beside its destination under a name of its own
// (".partial-" and 32 random hexadecimal digits), which takes the destination's name only once
// it is complete and sound: a copy cut short (the process killed, the disk full) never stands
// where a copy is expected, and an older copy of that name stays whole until the new one
// replaces it. From begin to its end, the copy holds an exclusive lock on the destination's
// directory (waiting for another copy there to end), so no two copies sweep each other's files.
// A copy that never finished removes its file (and SQLite's files beside it) when it goes.
class Copy {
 public:
  // Creates the destination's directory when missing, refuses (Invalid) the live database file
  // `live` (file_of) and its companion files, and fails (as SQLite's "file is not a database")
  // when `destination` holds another file that `replaces` does not allow. Then takes the
  // directory's lock, removes there the files whose names `leftover` accepts (what copies killed
  // before they finished left) and creates the copy's file, mode 0600.
  static base::Result<Copy> begin(const std::filesystem::path& live, const std::filesystem::path& destination,
                                  Replaces replaces, LeftoverName leftover = is_unfinished_copy_name);
  Copy(Copy&& o) noexcept;
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy();

  // The final name.
  const std::filesystem::path& destination() const { return target_; }
  // Copies the live database into the copy's file with the online backup, page for page (256
  // pages a step, 5 ms apart; a copy that makes no progress for 5 s fails), and leaves it a file
  // of its own: in rollback-journal mode, so that reading it leaves no -wal or -shm file beside
  // it. Requires: the live connection's lock is held.
  base::Result<void> take(Connection& live);
  // The copy's file opened for writing (secure delete on), to mend it before it takes its name.
  base::Result<Connection> open();
  // Invalid "A cópia não passou na verificação de integridade e não foi gravada." unless the
  // copy passes "PRAGMA integrity_check", the check `restore` runs.
  base::Result<void> check();
  // Renames the copy to its destination, replacing a file there whole (and the journal or WAL
  // files SQLite kept beside that file).
  base::Result<void> finish();

 private:
  Copy(std::filesystem::path target, std::filesystem::path temp, int lock)
      : target_(std::move(target)), temp_(std::move(temp)), lock_(lock) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int lock_ = -1;
  bool done_ = false;
};

// Writes a consistent copy of the open database to `destination` (Copy: begin, take, check,
// finish): a copy that fails SQLite's integrity check is not written. Leftovers of copies that
// never finished beside the destination go first; a failure removes the copy's file.
base::Result<void> backup(Connection& c, const std::filesystem::path& destination,
                          Replaces replaces = Replaces::Database);

// Replaces the open database, in place, by the copy at `source`. Refuses (Invalid, with the
// reason) a missing or empty file, a file that is not a Tallyroom database (no schema_migrations),
// one that fails "PRAGMA integrity_check" or cannot be read for its damage, one cut short while
// it was written (a rollback journal with content beside it), and the live database file itself;
// the live database is then untouched. Nothing is migrated. Reading the copy leaves no file beside
// it.
base::Result<void> restore(Connection& c, const std::filesystem::path& source);

// ---- Room on the disk ----

// The room this process may still write on the file system that holds `path` (statvfs: the
// blocks available to unprivileged users, in bytes); nothing when it cannot be measured. A path
// that does not exist is measured at its nearest existing parent.
std::optional<std::uint64_t> free_room(const std::filesystem::path& path);

// How the room of a directory's file system is measured: free_room, or what a test hands in.
using RoomMeasure = std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)>;

// The bytes of the database file: its pages, those of the free list included (what a copy of it
// writes).
base::Result<std::uint64_t> file_bytes(Connection& c);

// What a VACUUM writes beside the file while it runs: a temporary copy of every page in use
// (SQLite's temporary directory may lie on the same disk), and those pages again in the WAL, or
// the file's pages in the rollback journal, before the file takes the new content.
base::Result<std::uint64_t> vacuum_bytes(Connection& c);

// Gives back the room the WAL takes: its committed pages go into the database file and the WAL
// file is cut to nothing ("PRAGMA wal_checkpoint(TRUNCATE)"); what a failed write left in it goes
// with it. Fails when that cannot be done now: another connection reads from the WAL after the
// busy time-out, or the pages cannot be written to the file. Nothing to do for a database in
// rollback-journal mode. Requires: no transaction is open.
base::Result<void> give_back_room(Connection& c);

// Overwrites with zeros, in the file itself, every page that no table, index or free list holds,
// so that nothing of what those pages held (an index taken out of the schema, while the VACUUM
// that leaves them behind is owed) stays in the file; gives how many. The pages stay where they
// are, and "PRAGMA integrity_check" goes on listing them until a VACUUM. Gives back the WAL's
// room first (give_back_room), so that the file holds every page's newest content, and holds the
// write lock while it looks and writes, so that no other connection changes the file meanwhile;
// fails, leaving the file as it is, when the WAL cannot be emptied or took a write in between.
// Its cost is one "PRAGMA integrity_check" of the whole file. Requires: no transaction is open.
base::Result<std::size_t> blank_unused_pages(Connection& c);

// ---- The room of the server's own upkeep ----
//
// What the server does to its database of its own accord (the start's remake of the search index,
// the VACUUM it owes, the clearing of a damaged index's words after deletions) is held under a hard
// limit on the room it takes on the disk, so that it stops, and rolls back, where the room kept
// for people's writes begins, however much it turns out to write.

// The room the server's own upkeep leaves free on the database's disk for people's writes: what
// they write between two starts (a WAL's worth, kWalKept, the audio chunks beside it).
inline constexpr std::uint64_t kRoomKept = 8'000'000;

// The room `room` measures on the database's disk less kRoomKept (0 when there is less);
// nothing when it cannot be measured.
std::optional<std::uint64_t> upkeep_room(Connection& c, const RoomMeasure& room);

// While held on the thread that made it, the work of the connection on that thread grows the
// files on the database's disk by at most `bytes` in all: the database file itself by at most
// `file_share` of them (PRAGMA max_page_count, so that a checkpoint that copies the WAL into the
// file later stays within the limit too), and the WAL, journals and SQLite's temporary files by
// the rest, counted as they grow (a file that shrinks or goes gives its room back; the -shm file,
// 32 KB for each 4096 pages of the WAL, is left to the room kept). A write past either fails as
// on a full disk (SQLITE_FULL, AppError::for_lack_of_room) and its transaction rolls back; the
// room its WAL took is then given back by give_back_room. Every connection of open() goes through
// the file system that counts; a connection opened otherwise is held by max_page_count alone.
// Requires: nothing on the thread suspends while it is held (the count is the thread's).
class HeldRoom {
 public:
  struct Allowance;

  static base::Result<HeldRoom> begin(Connection& c, std::uint64_t bytes, std::uint64_t file_share);
  HeldRoom(HeldRoom&& o) noexcept;
  HeldRoom(const HeldRoom&) = delete;
  HeldRoom& operator=(const HeldRoom&) = delete;
  // Ends the count and gives the connection its page limit back.
  ~HeldRoom();

 private:
  HeldRoom(Connection& c, std::uint64_t limit_before);
  Connection* c_;
  std::uint64_t limit_before_;
  std::unique_ptr<Allowance> allowance_;
  Allowance* outer_ = nullptr;
};

// ---- Upkeep owed ----
//
// A VACUUM that the database owes: a change that leaves pages in the file that no table holds
// (search::mend_index dropping a broken index from the schema) records it in its own transaction,
// and it stays owed until a VACUUM completes, so that a process ended during the VACUUM leaves it
// owed to the next one. Until then "PRAGMA integrity_check" reports those pages, and restore
// refuses every copy of the database. The debt is kept in the database header's user version
// (bit 0), which copies, restores and VACUUM carry along.

// Records that a VACUUM is owed. Requires: the caller's transaction holds the change that owes it.
base::Result<void> owe_vacuum(Connection& c);

// True when a VACUUM is owed.
base::Result<bool> vacuum_owed(Connection& c);

// Runs the VACUUM when one is owed and then clears the debt; true when it ran. A failure leaves
// it owed. Requires: no transaction is open.
base::Result<bool> vacuum_if_owed(Connection& c);

// Runs a VACUUM, then clears a debt of one. Requires: no transaction is open.
base::Result<void> vacuum(Connection& c);

// Runs the VACUUM the database owes, if any, only with the room it writes (vacuum_bytes, and
// what the WAL needs to go on) free on the database's disk, and says so before it starts. The WAL
// is emptied first, so that a VACUUM that fails leaves nothing in it but its own pages: their room
// is given back at once. A VACUUM that does not run or fails stays owed, told with the room it
// needs; the pages no table holds are then blanked. Each step is logged. The start calls it once
// its other upkeep is done. Requires: no transaction is open.
void pay_owed_vacuum(Connection& c, const RoomMeasure& room);

}  // namespace db
