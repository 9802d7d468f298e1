/*
 * Wraps the SQLite C API so that handles free themselves and failures come back as AppError
 * values. A call with parameters runs through one path: prepare, bind, step, with rows copied out
 * so that they outlive the statement. Queries, batches and transactions share the one connection
 * handle, whose error state is read right after the failing call. A Transaction keeps a pointer to
 * its Connection, so the Connection must neither move nor die before it.
 */
#include "db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

namespace db {

namespace {

// The connection's extended code is used only when its low byte, the primary code, matches rc:
// 2067 (a unique constraint) has low byte 19, the general constraint code. Otherwise the
// connection's state belongs to something else and rc stands. With no connection the message comes
// from rc alone.
DbError error_of(sqlite3* db, int rc) {
  DbError e;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : "";
  return e;
}

std::unexpected<AppError> fail(sqlite3* db, int rc) {
  return std::unexpected(AppError::from_database(error_of(db, rc)));
}

int bind_one(sqlite3_stmt* s, int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(s, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(s, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(s, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, since the parameter list may be gone
          // before the statement is stepped.
          return sqlite3_bind_text64(s, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // An empty vector may have a null data pointer, which SQLite would bind as NULL; the
          // pointer to "" keeps it an empty blob.
          return sqlite3_bind_blob64(s, index, x.empty() ? "" : static_cast<const void*>(x.data()),
                                     x.size(), SQLITE_TRANSIENT);
        }
      },
      v.storage());
}

template <class Range>
Result<void> bind_all(sqlite3* db, sqlite3_stmt* s, const Range& params) {
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(s);
  // Reset keeps old bindings; clearing them makes a parameter left out this time NULL, not its
  // earlier value.
  sqlite3_clear_bindings(s);
  // SQLite counts parameters from 1. A value beyond the statement's last parameter fails with a
  // range error.
  int i = 1;
  for (const Value& v : params) {
    int rc = bind_one(s, i++, v);
    if (rc != SQLITE_OK) return fail(db, rc);
  }
  return {};
}

Value column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching it may convert the value and
      // change the byte count. Using the count keeps zero bytes inside the text.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
      int n = sqlite3_column_bytes(s, i);
      // An empty blob comes as a null pointer with length 0, which makes an empty range.
      return Value(Blob(p, p + n));
    }
    default:
      return Value();
  }
}

}  // namespace

// ---- Value ----

std::int64_t Value::as_i64() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto p = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      // Reads a leading number and ignores the rest: "12abc" gives 12. Text without one, or out of
      // range, throws and gives 0.
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Only the two number kinds convert; text, blobs and NULL give 0.0.
double Value::as_f64() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  return 0.0;
}

std::string Value::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) return fmt::format("{}", *p);
  if (auto p = std::get_if<Blob>(&v_)) return std::string(p->begin(), p->end());
  return {};
}

// Only blobs and text have bytes to give; numbers and NULL give an empty blob.
Blob Value::as_blob() const {
  if (auto p = std::get_if<Blob>(&v_)) return *p;
  if (auto p = std::get_if<std::string>(&v_)) return Blob(p->begin(), p->end());
  return {};
}

// Only NULL becomes nothing: an empty text stays a present "".
std::optional<std::string> Value::as_opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::optional<std::int64_t> Value::as_opt_i64() const {
  if (is_null()) return std::nullopt;
  return as_i64();
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held until now is finalized first, or it would leak; the self check above
    // keeps a self-move from destroying its own.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(std::initializer_list<Value> params) { return bind_all(db_, stmt_, params); }
Result<void> Statement::bind(const std::vector<Value>& params) { return bind_all(db_, stmt_, params); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_, rc);
}

// Copies every column, because SQLite's column pointers die at the next step, reset or finalize.
// Call it only after step() returned true.
Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
  return Row(std::move(values));
}

// SQLite's reset repeats the error of a failed last step, so an error here may be that earlier
// one.
Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // With statements still alive, close_v2 puts off the real close until the last is finalized, so
  // they may outlive this object.
  if (db_) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    // The error is read before any further SQLite call can replace it.
    auto err = fail(db_, rc);
    if (s) sqlite3_finalize(s);
    return err;
  }
  // Text holding only white space or comments compiles without error to no statement at all.
  if (!s) return std::unexpected(AppError::internal("empty statement"));
  return Statement(db_, s);
}

// Stops at the first statement that fails; earlier ones keep their effect unless a surrounding
// transaction is rolled back.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs text ending in a zero byte, hence the copy.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db_, rc);
    if (msg) {
      // SQLite allocates this message, so it is copied and then released with SQLite's own free.
      e.message = msg;
      sqlite3_free(msg);
    }
    return std::unexpected(AppError::from_database(e));
  }
  return {};
}

namespace {
template <class Range>
Result<std::int64_t> run_execute(Connection& c, std::string_view sql, const Range& params) {
  auto st = TRY(c.prepare(sql));
  TRY_VOID(st.bind(params));
  // Rows, such as those of RETURNING, are passed over; the statement must reach its end for the
  // write to complete.
  while (TRY(st.step())) {
  }
  return static_cast<std::int64_t>(sqlite3_changes64(c.raw()));
}

template <class Range>
Result<std::vector<Row>> run_query(Connection& c, std::string_view sql, const Range& params) {
  auto st = TRY(c.prepare(sql));
  TRY_VOID(st.bind(params));
  std::vector<Row> rows;
  while (TRY(st.step())) rows.push_back(st.row());
  return rows;
}

template <class Range>
Result<std::optional<Row>> run_query_opt(Connection& c, std::string_view sql, const Range& params) {
  auto st = TRY(c.prepare(sql));
  TRY_VOID(st.bind(params));
  if (TRY(st.step())) {
    // Copied before stepping on, which would overwrite the current row.
    Row r = st.row();
    // Finish the statement so that RETURNING and writes complete.
    while (TRY(st.step())) {
    }
    return std::optional<Row>(std::move(r));
  }
  return std::optional<Row>();
}
}  // namespace

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Value> params) {
  return run_execute(*this, sql, params);
}
Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  return run_execute(*this, sql, params);
}
Result<std::vector<Row>> Connection::query(std::string_view sql, std::initializer_list<Value> params) {
  return run_query(*this, sql, params);
}
Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  return run_query(*this, sql, params);
}
Result<std::optional<Row>> Connection::query_opt(std::string_view sql, std::initializer_list<Value> params) {
  return run_query_opt(*this, sql, params);
}
Result<std::optional<Row>> Connection::query_opt(std::string_view sql, const std::vector<Value>& params) {
  return run_query_opt(*this, sql, params);
}
Result<Row> Connection::query_one(std::string_view sql, std::initializer_list<Value> params) {
  // Rows after the first are dropped without an error.
  auto r = TRY(run_query_opt(*this, sql, params));
  if (!r) return std::unexpected(AppError::not_found());
  return std::move(*r);
}
Result<Row> Connection::query_one(std::string_view sql, const std::vector<Value>& params) {
  auto r = TRY(run_query_opt(*this, sql, params));
  if (!r) return std::unexpected(AppError::not_found());
  return std::move(*r);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail, hence the
// check. The result is ignored, so this can run in a destructor.
void Connection::rollback_if_open() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  // IMMEDIATE takes the write lock now, so a busy database shows here and not at a later write.
  TRY_VOID(c.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(c);
}

Transaction::~Transaction() {
  // The pointer is null after a move or a commit, and then nothing is left to undo.
  if (c_) c_->rollback_if_open();
}

Result<void> Transaction::commit() {
  Connection* c = c_;
  // Cleared first, so the destructor does nothing whatever COMMIT returns; commit may therefore be
  // called only once.
  c_ = nullptr;
  auto r = c->execute_batch("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open, which would block
  // the next BEGIN. The error in r was taken before this.
  if (!r) c->rollback_if_open();
  return r;
}

// ---- Opening ----

namespace {
Result<Connection> open_with(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails; owning it at once closes it on
  // every return.
  Connection c(raw);
  if (rc != SQLITE_OK) {
    DbError e = error_of(raw, rc);
    return std::unexpected(AppError::from_database(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Calls wait up to 5000 ms for another connection's lock before failing as busy.
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return fail(raw, rc);
  return c;
}
}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
  // A bare file name has no parent to create. A directory that already exists is no error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal(ec.message()));
  }
  auto c = TRY(open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                   SQLITE_OPEN_NOMUTEX));
  TRY_VOID(c.execute_batch("PRAGMA journal_mode = 'WAL'"));
  // Foreign key enforcement belongs to the connection, not the file, so each open must set it,
  // outside a transaction.
  TRY_VOID(c.execute_batch("PRAGMA foreign_keys = 'ON'"));
  TRY_VOID(c.execute_batch("PRAGMA secure_delete = 'ON'"));
  return c;
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
  // Without the create flag a missing file is an error.
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

}  // namespace db
// ---- Migrations ----

namespace db {

Result<std::vector<std::int64_t>> migrate(Connection&, std::chrono::system_clock::time_point) {
  return std::unexpected(AppError::internal("migrations are not built yet"));
}

Result<std::optional<std::int64_t>> rollback(Connection&) {
  return std::unexpected(AppError::internal("migrations are not built yet"));
}

}  // namespace db
