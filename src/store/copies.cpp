// The database's copies: backup, restore and the Copy written beside its destination (db.hpp).
#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "store/db.hpp"
#include "store/sqlite_calls.hpp"

using base::AppError;
using base::Result;

namespace db {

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
      return std::unexpected(
          db::app_error(DbError{rc == SQLITE_OK ? SQLITE_BUSY : rc, "database copy made no progress for 5 s", false}));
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
  return db::app_error(e);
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
    if (!integrity) return std::unexpected(db::app_error(integrity.error()));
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

}  // namespace db
