#include "store/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "domain/time.hpp"
#include "store/migrations.hpp"

namespace db {

namespace {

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
// by one thread at a time (the App lock).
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
    return std::unexpected(AppError::from_database(e));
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

Result<Connection> open_with(const std::filesystem::path& path, int flags) {
  configure_library();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection c(raw);
  if (rc != SQLITE_OK) {
    DbError e = error_of(raw, rc);
    return std::unexpected(AppError::from_database(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return fail(raw, rc);
  return c;
}
}  // namespace

AppError with_room_told(AppError error, const std::filesystem::path& dir) {
  if (error.kind() != ErrorKind::Internal || error.for_lack_of_room()) return error;
  const std::optional<std::uint64_t> free = free_room(dir);
  if (!free || *free >= static_cast<std::uint64_t>(kRoomToOpen)) return error;
  return AppError::no_room(fmt::format("{} bytes free on the database's disk: {}", *free, error.detail()));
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
  if (!opened) return std::unexpected(with_room_told(std::move(opened).error(), path.parent_path()));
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

// ---- Backup and restore ----

namespace {

constexpr const char* kRestoreMissing = "O arquivo de backup não existe.";
constexpr const char* kRestoreEmpty = "O arquivo de backup está vazio.";
constexpr const char* kRestoreForeign = "O arquivo não é um backup do Tallyroom.";
constexpr const char* kRestoreDamaged = "O backup não passou na verificação de integridade.";
constexpr const char* kRestoreSelf = "O backup não pode ser o próprio banco em uso.";
constexpr const char* kBackupSelf = "O backup não pode ser gravado sobre o próprio banco em uso.";
constexpr const char* kCopyDamaged = "A cópia não passou na verificação de integridade e não foi gravada.";

constexpr int kPagesPerStep = 256;
constexpr auto kStepPause = std::chrono::milliseconds(5);
// How long the copy may go without progress (busy, locked, or restarted by another writer).
constexpr auto kStallLimit = std::chrono::milliseconds(5000);

std::unexpected<AppError> invalid(const char* text) { return std::unexpected(AppError::invalid(text)); }

std::unexpected<AppError> system_error(int err) {
  return std::unexpected(AppError::internal(std::generic_category().message(err)));
}

// True when `path` names the database file `live`, or one of its companion files.
bool is_live_file(const std::filesystem::path& live, const std::filesystem::path& path) {
  if (live.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    if (std::filesystem::equivalent(path, live.string() + suffix, ec) && !ec) return true;
  }
  return false;
}

// Copies the main database of `from` into the main database of `to` in steps of 256 pages with
// a 5 ms pause between steps. Gives up when no step has made progress for kStallLimit. The
// destination is written in one transaction, so a failed copy leaves it as it was.
Result<void> copy_database(sqlite3* from, sqlite3* to) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return fail(to, sqlite3_errcode(to));
  auto last_progress = std::chrono::steady_clock::now();
  int fewest_remaining = std::numeric_limits<int>::max();
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(b, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    auto now = std::chrono::steady_clock::now();
    int remaining = sqlite3_backup_remaining(b);
    if (rc == SQLITE_OK && remaining < fewest_remaining) {
      fewest_remaining = remaining;
      last_progress = now;
    } else if (now - last_progress >= kStallLimit) {
      sqlite3_backup_finish(b);
      return std::unexpected(AppError::from_database(
          DbError{rc == SQLITE_OK ? SQLITE_BUSY : rc, "database copy made no progress for 5 s", false}));
    }
    std::this_thread::sleep_for(kStepPause);
  }
  int finish_rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(to, rc);
  if (finish_rc != SQLITE_OK) return fail(to, finish_rc);
  return {};
}

// The start of the name a copy is written under until it is complete.
constexpr std::string_view kPartialPrefix = ".partial-";

// Removes the files SQLite may keep beside a database file; failures are ignored.
void remove_companions(const std::filesystem::path& file) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(file.string() + suffix, ec);
  }
}

// True when nothing is at `path`, or an empty file, or an SQLite database: what a copy may replace.
bool replaceable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return !std::filesystem::exists(path);
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  std::string head(kHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == 0 || head == kHeader;
}

// Creates a new file with mode 0600 (whatever the umask); fails when a file of that name exists.
Result<void> create_new_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return system_error(err);
  return {};
}

// The first column of the first row of a query, with the library's error code on failure.
std::expected<std::optional<std::string>, DbError> first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db, rc);
    sqlite3_finalize(s);
    return std::unexpected(e);
  }
  rc = sqlite3_step(s);
  std::expected<std::optional<std::string>, DbError> out;
  if (rc == SQLITE_ROW) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out = std::optional<std::string>(p ? p : "");
  } else if (rc != SQLITE_DONE) {
    out = std::unexpected(error_of(db, rc));
  }
  sqlite3_finalize(s);
  return out;
}

// Why reading a source file failed, in the words of the restore: a file that is no database, or
// one that is damaged or was cut short while it was written (its pages do not read, or it needs
// a rollback or a recovery that a file opened only for reading cannot have).
AppError unreadable_source(const DbError& e) {
  const int primary = e.code & 0xff;
  if (primary == SQLITE_NOTADB) return AppError::invalid(kRestoreForeign);
  if (primary == SQLITE_CORRUPT || primary == SQLITE_READONLY || e.code == SQLITE_IOERR_SHORT_READ)
    return AppError::invalid(kRestoreDamaged);
  return AppError::from_database(e);
}

// Why a source file cannot be restored, or nothing when it is a sound Tallyroom database.
Result<void> check_restorable(sqlite3* db) {
  auto integrity = first_text(db, "PRAGMA integrity_check");
  if (!integrity) return std::unexpected(unreadable_source(integrity.error()));
  if (!*integrity || **integrity != "ok") return invalid(kRestoreDamaged);
  auto marker = first_text(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!marker) return std::unexpected(unreadable_source(marker.error()));
  if (!*marker) return invalid(kRestoreForeign);
  return {};
}

// True when the file holds only part of a write that was cut short, such as a copy killed while
// it was made: a rollback journal with content lies beside it, or its first page, which a copy
// writes last, is still all zeros while later pages are written.
bool cut_short(const std::filesystem::path& file) {
  std::error_code ec;
  const auto journal = std::filesystem::file_size(file.string() + "-journal", ec);
  if (!ec && journal > 0) return true;
  std::ifstream in(file, std::ios::binary);
  std::array<char, 100> header{};  // the database header
  if (!in.read(header.data(), header.size())) return false;
  return std::all_of(header.begin(), header.end(), [](char c) { return c == 0; });
}

// The rest of a copy's temporary name: 32 lowercase hexadecimal digits.
constexpr std::size_t kPartialDigits = 32;

// An exclusive lock on a directory (flock on the directory itself, so that no file of its own
// lies there), held while a copy is written in it or the leftovers of unfinished copies are
// removed from it: a process never removes a copy that another one is still writing. The kernel
// lets go when the holder ends, however that happens. -1 when it is not taken: held elsewhere
// and not `wait`, or the directory cannot be opened or locked (errno says why).
int lock_directory(const std::filesystem::path& dir, bool wait) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Removes the files in `dir` whose names `leftover` accepts; gives how many went.
// Requires: the directory's lock is held.
std::size_t remove_leftovers(const std::filesystem::path& dir, LeftoverName leftover) {
  std::vector<std::filesystem::path> doomed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec))
    if (leftover(it->path().filename().string())) doomed.push_back(it->path());
  std::size_t removed = 0;
  for (const auto& path : doomed) {
    std::error_code gone;
    if (std::filesystem::remove(path, gone)) ++removed;
  }
  return removed;
}

// The file opened only for reading without leaving anything beside it. Opened the usual way, a
// file that a WAL-mode database left (the mark sits in its header, and every copy of such a
// database carries it) gets a -wal and a -shm file that a reader cannot remove again. Without a
// -wal file beside it, all of the database is in the file, which is then read as it stands
// (immutable: no locks, no journal, no WAL); with one, the WAL is read too, and a -shm file that
// the reading added is removed once it is closed.
template <class Use>
Result<void> read_alone(const std::filesystem::path& file, Use use) {
  std::error_code ec;
  if (!std::filesystem::exists(file.string() + "-wal", ec)) {
    std::string uri = "file:";
    for (const char ch : file.string()) {
      if (ch == '%') uri += "%25";
      else if (ch == '?') uri += "%3f";
      else if (ch == '#') uri += "%23";
      else uri += ch;
    }
    uri += "?immutable=1";
    auto from = TRY(open_with(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    return use(from);
  }
  const std::filesystem::path shm = file.string() + "-shm";
  const bool had_shm = std::filesystem::exists(shm, ec);
  auto used = [&]() -> Result<void> {
    auto from = TRY(open_read_only(file));
    return use(from);
  }();
  if (!had_shm) std::filesystem::remove(shm, ec);
  return used;
}

}  // namespace

bool is_unfinished_copy_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return false;
  name.remove_prefix(kPartialPrefix.size());
  if (name.size() < kPartialDigits) return false;
  for (const char ch : name.substr(0, kPartialDigits))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  name.remove_prefix(kPartialDigits);
  return name.empty() || name == "-journal" || name == "-wal" || name == "-shm";
}

std::size_t remove_unfinished_copies(const std::filesystem::path& dir, LeftoverName leftover) {
  const int fd = lock_directory(dir, false);
  if (fd < 0) return 0;
  const std::size_t removed = remove_leftovers(dir, leftover);
  ::close(fd);
  return removed;
}

std::filesystem::path file_of(const Connection& c) {
  const char* live = sqlite3_db_filename(c.raw(), "main");
  return live ? std::filesystem::path(live) : std::filesystem::path();
}

// ---- Copy ----

Result<Copy> Copy::begin(const std::filesystem::path& live, const std::filesystem::path& destination, Replaces replaces,
                         LeftoverName leftover) {
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal(ec.message()));
  }
  // An absolute path is never read as a URI.
  std::error_code ec;
  const auto target = std::filesystem::absolute(destination, ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()));
  if (is_live_file(live, target)) return invalid(kBackupSelf);
  // A database there is replaced whole, but no other file: a typed name may be a mistake.
  if (replaces == Replaces::Database && !replaceable(target)) return fail(nullptr, SQLITE_NOTADB);
  const auto dir = target.parent_path();
  const int fd = lock_directory(dir, true);
  if (fd < 0) return std::unexpected(AppError::internal(dir.string() + ": " + std::generic_category().message(errno)));
  Copy copy(target, dir / (std::string(kPartialPrefix) + crypto::random_hex(kPartialDigits / 2)), fd);
  remove_leftovers(dir, leftover);
  TRY_VOID(create_new_private_file(copy.temp_));
  return copy;
}

Copy::Copy(Copy&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      lock_(std::exchange(o.lock_, -1)),
      done_(std::exchange(o.done_, true)) {}

Copy::~Copy() {
  if (!done_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    remove_companions(temp_);
  }
  if (lock_ >= 0) ::close(lock_);
}

Result<void> Copy::take(Connection& live) {
  auto out = TRY(open_with(temp_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  TRY_VOID(copy_database(live.raw(), out.raw()));
  // The copy carries the live file's WAL mark, so that every later reader would leave a -wal and
  // a -shm file beside it: it becomes a file of its own (its first read takes up the WAL, and the
  // change of mode ends it and writes the mark of a rollback journal).
  TRY_VOID(out.execute_batch("PRAGMA journal_mode"));
  TRY_VOID(out.execute_batch("PRAGMA journal_mode = DELETE"));
  return {};
}  // closed: the copy is all in its file, and nothing is left beside it

Result<Connection> Copy::open() {
  auto c = TRY(open_with(temp_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  TRY_VOID(c.execute_batch("PRAGMA secure_delete = 'ON'"));
  return c;
}

Result<void> Copy::check() {
  return read_alone(temp_, [](Connection& c) -> Result<void> {
    auto integrity = first_text(c.raw(), "PRAGMA integrity_check");
    if (!integrity) return std::unexpected(AppError::from_database(integrity.error()));
    if (!*integrity || **integrity != "ok") return invalid(kCopyDamaged);
    return {};
  });
}

Result<void> Copy::finish() {
  // Files SQLite kept beside an older file of the target's name would be read with the new one.
  remove_companions(target_);
  std::error_code renamed;
  std::filesystem::rename(temp_, target_, renamed);
  if (renamed) return std::unexpected(AppError::internal(target_.string() + ": " + renamed.message()));
  done_ = true;
  return {};
}

Result<void> backup(Connection& c, const std::filesystem::path& destination, Replaces replaces) {
  auto copy = TRY(Copy::begin(file_of(c), destination, replaces));
  TRY_VOID(copy.take(c));
  TRY_VOID(copy.check());
  return copy.finish();
}

Result<void> restore(Connection& c, const std::filesystem::path& source) {
  std::error_code ec;
  const auto file = std::filesystem::absolute(source, ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()));
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) return invalid(kRestoreMissing);
  if (!std::filesystem::is_regular_file(status)) return invalid(kRestoreForeign);
  if (cut_short(file)) return invalid(kRestoreDamaged);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()));
  if (size == 0) return invalid(kRestoreEmpty);
  if (is_live_file(file_of(c), file)) return invalid(kRestoreSelf);
  return read_alone(file, [&](Connection& from) -> Result<void> {
    TRY_VOID(check_restorable(from.raw()));
    return copy_database(from.raw(), c.raw());
  });
}

// ---- Room on the disk ----

std::optional<std::uint64_t> free_room(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct statvfs fs {};
  if (::statvfs(at.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

namespace {

Result<std::uint64_t> pragma_number(Connection& c, std::string_view name) {
  auto row = TRY(c.query_one(fmt::format("PRAGMA {}", name)));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(row.i64(0), 0));
}

// The bytes of a WAL frame's header, written before each page.
constexpr std::uint64_t kFrameHeader = 24;

// A page number of "PRAGMA integrity_check" that no b-tree or free list holds ("Page 7 is never
// used", or "Page 7: never used" in newer libraries).
const std::regex& unused_page_line() {
  static const std::regex line(R"(^Page (\d+)(?: is|:) never used$)");
  return line;
}

}  // namespace

Result<std::uint64_t> file_bytes(Connection& c) {
  return TRY(pragma_number(c, "page_count")) * TRY(pragma_number(c, "page_size"));
}

Result<std::uint64_t> vacuum_bytes(Connection& c) {
  const std::uint64_t pages = TRY(pragma_number(c, "page_count"));
  const std::uint64_t free_pages = TRY(pragma_number(c, "freelist_count"));
  const std::uint64_t used = pages > free_pages ? pages - free_pages : 0;
  return used * (2 * TRY(pragma_number(c, "page_size")) + kFrameHeader);
}

Result<void> give_back_room(Connection& c) {
  auto row = TRY(c.query_one("PRAGMA wal_checkpoint(TRUNCATE)"));
  // (busy, frames in the WAL, frames copied): busy when a reader kept the WAL from starting again.
  if (row.i64(0) != 0)
    return std::unexpected(AppError::internal("the WAL is still read by another connection: its room stays taken"));
  return {};
}

Result<std::size_t> blank_unused_pages(Connection& c) {
  TRY_VOID(give_back_room(c));
  auto tx = TRY(Transaction::begin(c));
  // A write that came between the checkpoint and the lock is in the WAL, not in the file: the
  // file is then not what the check below reads.
  std::error_code ec;
  const auto live = file_of(c);
  if (!live.empty() && std::filesystem::file_size(live.string() + "-wal", ec) > 0 && !ec)
    return std::unexpected(AppError::internal("the WAL took new writes: unused pages left as they are"));
  const std::uint64_t pages = TRY(pragma_number(c, "page_count"));
  const std::uint64_t page_size = TRY(pragma_number(c, "page_size"));
  std::vector<std::uint64_t> unused;
  const auto report = TRY(c.query(fmt::format("PRAGMA integrity_check({})", pages + 100)));
  for (const Row& r : report) {
    const std::string text = r.text(0);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::smatch m;
      const std::string line = text.substr(start, end - start);
      if (std::regex_match(line, m, unused_page_line())) {
        const std::uint64_t page = std::stoull(m[1].str());
        if (page >= 2 && page <= pages) unused.push_back(page);  // never page 1, the header's
      }
      start = end + 1;
    }
  }
  if (unused.empty()) return std::size_t{0};
  // Written through the connection's own handle of the file: a descriptor of our own, once
  // closed, would drop the locks SQLite holds on the file (POSIX locks go with any descriptor).
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return std::unexpected(AppError::internal("the database file cannot be reached"));
  const std::vector<char> zeros(static_cast<std::size_t>(page_size), 0);
  for (const std::uint64_t page : unused) {
    const int rc = file->pMethods->xWrite(file, zeros.data(), static_cast<int>(zeros.size()),
                                          static_cast<sqlite3_int64>((page - 1) * page_size));
    if (rc != SQLITE_OK) return fail(c.raw(), rc);
  }
  if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) return fail(c.raw(), rc);
  TRY_VOID(tx.commit());  // nothing was written through the transaction: it only held the lock
  return unused.size();
}

// ---- Upkeep owed ----

namespace {

constexpr std::int64_t kVacuumOwed = 1;

Result<std::int64_t> user_version(Connection& c) {
  auto row = TRY(c.query_one("PRAGMA user_version"));
  return row.i64(0);
}

Result<void> set_user_version(Connection& c, std::int64_t v) {
  return c.execute_batch(fmt::format("PRAGMA user_version = {}", v));
}

}  // namespace

Result<void> owe_vacuum(Connection& c) {
  const std::int64_t v = TRY(user_version(c));
  return set_user_version(c, v | kVacuumOwed);
}

Result<bool> vacuum_owed(Connection& c) { return (TRY(user_version(c)) & kVacuumOwed) != 0; }

Result<void> vacuum(Connection& c) {
  TRY_VOID(c.execute_batch("VACUUM"));
  // The VACUUM kept the header's user version: the debt is cleared after it, on its own. A process
  // ended between the two owes a VACUUM that finds nothing left to do.
  const std::int64_t v = TRY(user_version(c));
  if ((v & kVacuumOwed) != 0) TRY_VOID(set_user_version(c, v & ~kVacuumOwed));
  return {};
}

Result<bool> vacuum_if_owed(Connection& c) {
  if (!TRY(vacuum_owed(c))) return false;
  TRY_VOID(vacuum(c));
  return true;
}

}  // namespace db

// The database's failures as a person sees them: the converter lives with the type it converts from.
AppError AppError::from_database(const db::DbError& e) {
  if (e.no_row) return not_found();
  if ((e.code & 0xff) == SQLITE_CONSTRAINT) {
    if (e.message.find("assignee must attend") != std::string::npos)
      return invalid("O responsável precisa ser alguém da reunião.");
    return conflict("Isso conflita com um registro existente.");
  }
  if ((e.code & 0xff) == SQLITE_FULL) return no_room(e.message);
  return internal(e.message);
}
