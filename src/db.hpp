// The SQLite database: connection, statements with numbered parameters, rows, transactions,
// the migration runner, backup and restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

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
struct KeptStatements;  // a connection's statements kept for reuse (db.cpp)

// A prepared statement; reset and rebound for each use.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order, after a reset.
  Result<void> bind(std::initializer_list<Value> params);
  Result<void> bind(const std::vector<Value>& params);
  // Steps once: true when a row is ready (read it with row()).
  Result<bool> step();
  Row row() const;
  Result<void> reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s, std::shared_ptr<KeptStatements> kept)
      : db_(db), stmt_(s), kept_(std::move(kept)) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

// One SQLite connection. Not thread-safe: callers serialise its use (the App lock).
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
  Result<void> execute_batch(std::string_view sql);
  // Runs one statement with parameters; returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Value>& params);
  // All rows of a query.
  Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params);
  // The first row, or nothing.
  Result<std::optional<Row>> query_opt(std::string_view sql, std::initializer_list<Value> params = {});
  Result<std::optional<Row>> query_opt(std::string_view sql, const std::vector<Value>& params);
  // The first row; NotFound when there is none.
  Result<Row> query_one(std::string_view sql, std::initializer_list<Value> params = {});
  Result<Row> query_one(std::string_view sql, const std::vector<Value>& params);

  Result<Statement> prepare(std::string_view sql);

  // True inside an open transaction.
  bool in_transaction() const;
  // Rolls back a transaction left open, if any.
  void rollback_if_open();
  std::int64_t last_insert_rowid() const;

  // The current failure of the connection, as the error of the last call.
  DbError last_error() const;

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<KeptStatements> kept_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // Starts "BEGIN IMMEDIATE" (writers) or "BEGIN DEFERRED".
  static Result<Transaction> begin(Connection& c, bool immediate = true);
  Transaction(Transaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
};

// Opens or creates the database file with WAL, foreign keys, secure delete and a 5 s busy
// time-out. Creates the parent directory when missing. A file it creates has mode 0600, and so
// do the -wal and -shm files beside it. URI names ("file:...") are passed to SQLite as they are.
Result<Connection> open(const std::filesystem::path& path);

// Opens an existing database file read-only without creating it.
Result<Connection> open_read_only(const std::filesystem::path& path);

// Applies pending migrations in version order, each in its own transaction recorded in
// schema_migrations with `now` as its time; returns the versions applied (empty when current).
// A failing migration is rolled back whole and its error returned; earlier ones stay applied.
Result<std::vector<std::int64_t>> migrate(Connection& c, std::chrono::system_clock::time_point now);

// Undoes the newest applied migration in one transaction and returns its version; nothing when
// none was applied. A version this program does not know fails with "unknown migration version".
Result<std::optional<std::int64_t>> rollback(Connection& c);

// What a copy may take the place of at its destination: a database (or an empty file) only, as a
// name an operator typed, or any file, as the program's own names.
enum class Replaces { Database, AnyFile };

// Writes a consistent copy of the open database to `destination` with the online backup. The
// copy is written beside it under a temporary name (".partial-" and 32 random hexadecimal
// digits), then renamed to `destination`, replacing a file there whole (and the journal or WAL
// files SQLite kept beside that file): a copy that does not finish leaves nothing at
// `destination`, and a failure removes the temporary file. Creates the parent directory when
// missing; the file gets mode 0600. Refuses (Invalid) the live database file itself, and fails
// (as SQLite's "file is not a database") when `destination` holds another file that `replaces`
// does not allow. A copy that makes no progress for 5 s (the database stays busy) fails.
Result<void> backup(Connection& c, const std::filesystem::path& destination,
                    Replaces replaces = Replaces::Database);

// Replaces the open database, in place, by the copy at `source`. Refuses (Invalid, with the
// reason) a missing or empty file, a file that is not a Tallyroom database (no schema_migrations),
// one that fails "PRAGMA integrity_check" or cannot be read for its damage, one cut short while
// it was written (a rollback journal with content beside it), and the live database file itself;
// the live database is then untouched. Nothing is migrated.
Result<void> restore(Connection& c, const std::filesystem::path& source);

// ---- Upkeep owed ----
//
// A VACUUM that the database owes: a change that leaves pages in the file that no table holds
// (search::mend_index dropping a broken index from the schema) records it in its own transaction,
// and it stays owed until a VACUUM completes, so that a process ended during the VACUUM leaves it
// owed to the next one. Until then "PRAGMA integrity_check" reports those pages, and restore
// refuses every copy of the database. The debt is kept in the database header's user version
// (bit 0), which copies, restores and VACUUM carry along.

// Records that a VACUUM is owed. Requires: the caller's transaction holds the change that owes it.
Result<void> owe_vacuum(Connection& c);

// True when a VACUUM is owed.
Result<bool> vacuum_owed(Connection& c);

// Runs the VACUUM when one is owed and then clears the debt; true when it ran. A failure leaves
// it owed. Requires: no transaction is open.
Result<bool> vacuum_if_owed(Connection& c);

}  // namespace db
