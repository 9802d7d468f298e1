#include "store/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "domain/time.hpp"
#include "store/migrations.hpp"
#include "store/sqlite_calls.hpp"

using base::AppError;
using base::Result;

namespace db {

DbError error_of(sqlite3* db, int rc) {
  DbError e;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : "";
  return e;
}

std::unexpected<AppError> fail(sqlite3* db, int rc) { return std::unexpected(db::app_error(error_of(db, rc))); }

namespace {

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
          return sqlite3_bind_text64(s, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(s, index, x.empty() ? "" : static_cast<const void*>(x.data()), x.size(),
                                     SQLITE_TRANSIENT);
        }
      },
      v.storage());
}

template <class Range>
Result<void> bind_all(sqlite3* db, sqlite3_stmt* s, const Range& params) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int i = 1;
  for (const Value& v : params) {
    int rc = bind_one(s, i++, v);
    if (rc != SQLITE_OK) return fail(db, rc);
  }
  return {};
}

// One column of the current row. The column's value is taken once and read through the value
// functions: each sqlite3_column_* call takes and drops the connection's mutex, three times a
// column otherwise. Reading the unprotected value is sound here because the connection is used
// by one thread at a time (the lock of core/database.hpp).
Value column_value(sqlite3_stmt* s, int i) {
  sqlite3_value* v = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: return Value(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      return n > 0 ? Value(Blob(p, p + n)) : Value(Blob{});
    }
    default: return Value();
  }
}

}  // namespace

// ---- Value ----

std::int64_t Value::as_i64() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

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

Blob Value::as_blob() const {
  if (auto p = std::get_if<Blob>(&v_)) return *p;
  if (auto p = std::get_if<std::string>(&v_)) return Blob(p->begin(), p->end());
  return {};
}

std::optional<std::string> Value::as_opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::optional<std::int64_t> Value::as_opt_i64() const {
  if (is_null()) return std::nullopt;
  return as_i64();
}

// ---- prepared statements kept for reuse ----
//
// Compiling a statement costs more than running most of ours, and the same few texts come back
// on every request: a statement that is done with is reset and kept, by its text, for the next
// prepare() of that text on the same connection. Each connection keeps its own, so connections
// used side by side never wait on each other here. The connection lock already serialises their
// use; the mutex only guards the lists, since a statement may be dropped after the lock is gone.

struct KeptStatements {
  std::mutex mutex;
  bool open = true;  // false once the connection closed: a statement given back then is finalized
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle;
  // Set when a call of the connection failed for lack of room; Connection::ran_out_of_room clears it.
  std::atomic<bool> out_of_room{false};
};

namespace {

// Marks the connection's failure for lack of room (SQLITE_FULL) for Connection::ran_out_of_room.
void note_failure(KeptStatements* kept, int rc) {
  if (kept && (rc & 0xff) == SQLITE_FULL) kept->out_of_room.store(true, std::memory_order_relaxed);
}

constexpr std::size_t kKeptPerText = 4;
constexpr std::size_t kKeptTexts = 256;

// A kept statement of that text, or null.
sqlite3_stmt* take_kept(KeptStatements& kept, std::string_view sql) {
  std::lock_guard lock(kept.mutex);
  auto t = kept.idle.find(sql);
  if (t == kept.idle.end() || t->second.empty()) return nullptr;
  sqlite3_stmt* s = t->second.back();
  t->second.pop_back();
  return s;
}

// Keeps a statement for reuse, or finalizes it (its connection closed, or enough of its text kept).
void give_back(KeptStatements* kept, sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  const char* text = sqlite3_sql(s);
  if (kept && text) {
    std::lock_guard lock(kept->mutex);
    if (kept->open) {
      auto& idle = kept->idle;
      auto t = idle.find(std::string_view(text));
      if (t == idle.end() && idle.size() < kKeptTexts) t = idle.emplace(text, std::vector<sqlite3_stmt*>{}).first;
      if (t != idle.end() && t->second.size() < kKeptPerText) {
        t->second.push_back(s);
        return;
      }
    }
  }
  sqlite3_finalize(s);
}

// Finalizes every statement kept for a connection that is closing.
void drop_kept(KeptStatements* kept) {
  if (!kept) return;
  std::vector<sqlite3_stmt*> doomed;
  {
    std::lock_guard lock(kept->mutex);
    kept->open = false;
    for (auto& [text, list] : kept->idle) doomed.insert(doomed.end(), list.begin(), list.end());
    kept->idle.clear();
  }
  for (sqlite3_stmt* s : doomed) sqlite3_finalize(s);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), kept_(std::move(o.kept_)) {
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) give_back(kept_.get(), stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    kept_ = std::move(o.kept_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) give_back(kept_.get(), stmt_);
}

Result<void> Statement::bind(std::initializer_list<Value> params) { return bind_all(db_, stmt_, params); }
Result<void> Statement::bind(const std::vector<Value>& params) { return bind_all(db_, stmt_, params); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  note_failure(kept_.get(), rc);
  return fail(db_, rc);
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
  return Row(std::move(values));
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

// ---- Connection ----

Connection::Connection(sqlite3* raw) : db_(raw), kept_(raw ? std::make_shared<KeptStatements>() : nullptr) {}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), kept_(std::move(o.kept_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) {
      drop_kept(kept_.get());
      sqlite3_close_v2(db_);
    }
    db_ = o.db_;
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) {
    drop_kept(kept_.get());
    sqlite3_close_v2(db_);
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (kept_) {
    if (sqlite3_stmt* kept = take_kept(*kept_, sql)) return Statement(db_, kept, kept_);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    auto err = fail(db_, rc);
    if (s) sqlite3_finalize(s);
    return err;
  }
  if (!s) return std::unexpected(AppError::internal("empty statement"));
  return Statement(db_, s, kept_);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    note_failure(kept_.get(), rc);
    DbError e = error_of(db_, rc);
    if (msg) {
      e.message = msg;
      sqlite3_free(msg);
    }
    return std::unexpected(db::app_error(e));
  }
  return {};
}

namespace {
template <class Range>
Result<std::int64_t> run_execute(Connection& c, std::string_view sql, const Range& params) {
  auto st = TRY(c.prepare(sql));
  TRY_VOID(st.bind(params));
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

void Connection::rollback_if_open() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

bool Connection::ran_out_of_room() { return kept_ && kept_->out_of_room.exchange(false, std::memory_order_relaxed); }

// ---- Transaction ----

// Through execute(), so that the three statements are compiled once and kept.
Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  TRY(c.execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(c);
}

Transaction::~Transaction() {
  if (c_) c_->rollback_if_open();
}

Result<void> Transaction::commit() {
  Connection* c = c_;
  c_ = nullptr;
  auto r = c->execute("COMMIT");
  if (!r) {
    c->rollback_if_open();
    return std::unexpected(r.error());
  }
  return {};
}

// ---- Opening ----

namespace {
// False for URI names ("file:...") and SQLite's special names, which are left to the library.
bool is_plain_file_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text != ":memory:" && !text.starts_with("file:");
}

// Creates a missing file with mode 0600 so that nothing of the database is ever readable by
// others, whatever the process umask. Errors are left to the library's own open.
void create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Turns off SQLite's memory statistics before the library starts. Nothing reads them, and
// keeping them takes one process-wide mutex on every allocation of every connection, which
// serialised the readers that otherwise run side by side.
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> open_with(const std::filesystem::path& path, int flags) {
  configure_library();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, counting_vfs_name());
  Connection c(raw);
  if (rc != SQLITE_OK) {
    DbError e = error_of(raw, rc);
    return std::unexpected(db::app_error(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return fail(raw, rc);
  return c;
}

AppError with_cause_told(AppError error, const std::filesystem::path& database) {
  if (error.kind() != base::ErrorKind::Internal || error.for_lack_of_room()) return error;
  const std::filesystem::path dir = database.parent_path();
  const std::optional<std::uint64_t> free = free_room(dir);
  if (free && *free < static_cast<std::uint64_t>(kRoomToOpen))
    return AppError::no_room(fmt::format("{} bytes free on the database's disk: {}", *free, error.detail()));
  // The nearest directory that exists: the one the files are made in, or the one it is made in.
  std::error_code ec;
  std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct statvfs fs {};
  if (::statvfs(at.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
    return AppError::internal(
        fmt::format("o disco do diretório {} está montado só para leitura ({})", at.string(), error.detail()));
  if (::access(at.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    return AppError::internal(
        fmt::format("o diretório {} não permite escrita a este usuário ({})", at.string(), error.detail()));
  if (at == dir && ::access(database.c_str(), W_OK) != 0 && errno == EACCES)
    return AppError::internal(
        fmt::format("o arquivo {} não permite escrita a este usuário ({})", database.string(), error.detail()));
  return error;
}

namespace {

Result<Connection> open_writable(const std::filesystem::path& path) {
  if (is_plain_file_name(path)) {
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(AppError::internal(ec.message()));
    }
    // SQLite gives the -wal and -shm files the mode of the database file.
    create_private_file(path);
  }
  auto c = TRY(open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  TRY_VOID(c.execute_batch("PRAGMA journal_mode = 'WAL'"));
  TRY_VOID(c.execute_batch("PRAGMA foreign_keys = 'ON'"));
  TRY_VOID(c.execute_batch("PRAGMA secure_delete = 'ON'"));
  TRY_VOID(c.execute_batch(fmt::format("PRAGMA journal_size_limit = {}", kWalKept)));
  return c;
}

}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
  auto opened = open_writable(path);
  if (!opened && is_plain_file_name(path)) return std::unexpected(with_cause_told(std::move(opened).error(), path));
  return opened;
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

// ---- Migrations ----

Result<std::vector<std::int64_t>> migrate(Connection& c, std::chrono::system_clock::time_point now) {
  TRY_VOID(
      c.execute_batch("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                      "applied_at TEXT NOT NULL)"));
  const std::string applied_at = domain::time::stamp(now);
  std::vector<std::int64_t> applied;
  for (const Migration& m : migrations()) {
    auto done = TRY(c.query_opt("SELECT version FROM schema_migrations WHERE version = ?1", {m.version}));
    if (done) continue;
    auto tx = TRY(Transaction::begin(c, false));
    TRY_VOID(c.execute_batch(m.up));
    TRY(c.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)",
                  {m.version, m.name, applied_at}));
    TRY_VOID(tx.commit());
    applied.push_back(m.version);
  }
  return applied;
}

Result<std::optional<std::int64_t>> rollback(Connection& c) {
  auto newest = TRY(c.query_one("SELECT max(version) FROM schema_migrations"));
  if (newest.is_null(0)) return std::optional<std::int64_t>();
  const std::int64_t version = newest.i64(0);
  auto table = migrations();
  if (version < 1 || version > static_cast<std::int64_t>(table.size()))
    return std::unexpected(AppError::internal("unknown migration version"));
  const Migration& m = table[static_cast<std::size_t>(version - 1)];
  auto tx = TRY(Transaction::begin(c, false));
  TRY_VOID(c.execute_batch(m.down));
  TRY(c.execute("DELETE FROM schema_migrations WHERE version = ?1", {version}));
  TRY_VOID(tx.commit());
  return std::optional<std::int64_t>(version);
}

AppError app_error(const DbError& e) {
  if (e.no_row) return AppError::not_found();
  if ((e.code & 0xff) == SQLITE_CONSTRAINT) {
    if (e.message.find("assignee must attend") != std::string::npos)
      return AppError::invalid("O responsável precisa ser alguém da reunião.");
    return AppError::conflict("Isso conflita com um registro existente.");
  }
  if ((e.code & 0xff) == SQLITE_FULL) return AppError::no_room(e.message);
  return AppError::internal(e.message);
}

}  // namespace db
