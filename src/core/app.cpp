#include "core/app.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/disk.hpp"
#include "domain/text.hpp"

namespace {

// The label of the signed audio links' key; the same in every installation.
constexpr std::string_view kUrlKeyLabel = "signed-urls";
static_assert(kUrlKeyLabel.size() == 11);
// The label of the device cookies' key; the same in every installation.
constexpr std::string_view kDeviceKeyLabel = "device-cookies";

}  // namespace

// ---- App ----

App::App(Context& context_, outbound::Outbound outbound_, Config config_, db::Connection conn,
         std::shared_ptr<const Clock> clock_, crypto::Key key_, providers::storage::Storage storage_,
         providers::speech::Speech speech_, providers::llm::Llm llm_, providers::calendar::CalendarSettings calendar_)
    : context(context_),
      outbound(std::move(outbound_)),
      config(std::move(config_)),
      clock(std::move(clock_)),
      key(key_),
      url_key(crypto::subkey(key_, kUrlKeyLabel)),
      device_key(crypto::subkey(key_, kDeviceKeyLabel)),
      storage(std::move(storage_)),
      speech(std::move(speech_)),
      llm(std::move(llm_)),
      calendar(std::move(calendar_)),
      disk(std::make_unique<disk::Report>()),
      db_(std::move(conn)) {
  if (db_) {
    // Counted twice: a reader that looked at the number while a commit was under way, and then
    // still read the rows before it, holds a number the second count makes old.
    sqlite3_commit_hook(
        db_.raw(),
        [](void* counter) {
          static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_acq_rel);
          return 0;  // the commit goes on
        },
        &generation_);
    // After a commit to the WAL file. Taking this hook replaces the library's own, which
    // checkpoints once the log holds 1000 pages: that is done here the same way.
    sqlite3_wal_hook(
        db_.raw(),
        [](void* counter, sqlite3* db, const char* name, int pages) {
          static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_acq_rel);
          if (pages >= 1000) (void)sqlite3_wal_checkpoint(db, name);
          return SQLITE_OK;
        },
        &generation_);
  }
  const char* file = db_ ? sqlite3_db_filename(db_.raw(), "main") : nullptr;
  if (file && *file) {
    db_file_ = file;
    // As many as the blocking pool has threads (runtime.cpp), so no route body waits for one.
    // Opened now and read once (which opens the WAL file), so that their descriptors are held
    // before the server counts what it holds; one that cannot be opened is stood in for by the
    // writer.
    const unsigned n = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      auto& r = *readers_.emplace_back(std::make_unique<Reader>());
      auto opened = db::open_read_only(db_file_);
      if (opened && opened->execute_batch("SELECT count(*) FROM sqlite_schema")) r.conn = std::move(*opened);
      else r.failed = true;
    }
  }
}

App::~App() = default;

LockedConn::~LockedConn() {
  if (writer_ && lock_.owns_lock() && c_->ran_out_of_room()) writer_->room_ran_out(*c_);
}

LockedConn App::conn() {
  std::unique_lock lock(db_mutex_);
  db_.rollback_if_open();
  return LockedConn(std::move(lock), db_, this);
}

void App::room_ran_out(db::Connection& c) {
  c.rollback_if_open();
  const std::optional<std::uint64_t> free =
      db_file_.empty() ? std::nullopt : room(std::filesystem::path(db_file_).parent_path());
  // SQLite says "full" also when a table of its own runs out of room inside the file (FTS5's
  // segments): with room left on the disk, that is not the disk's doing.
  const bool disk_short = !free || *free < static_cast<std::uint64_t>(db::kWalKept);
  if (auto given = db::give_back_room(c); !given)
    logging::warn("tallyroom::db", "the room a refused write took in the WAL is not given back yet",
                  {{"error", given.error().log_text()}});
  if (!disk_short) return;
  logging::warn("tallyroom::db", "a write was refused: the disk of the database has no room left",
                {{"free_bytes", static_cast<long long>(free.value_or(0))}});
  disk->ran_out(disk::Lost::Change, now());
}

std::optional<LockedConn> App::reader(Reader& r, std::unique_lock<std::mutex> lock) {
  if (r.failed) return std::nullopt;
  r.conn.rollback_if_open();
  return LockedConn(std::move(lock), r.conn);
}

LockedConn App::read() {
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

bool App::still_holds(const ReadMark& read) const {
  return read.generation == generation() && std::chrono::steady_clock::now() - read.at <= std::chrono::seconds(1);
}

std::string App::now_stamp() const { return domain::time::stamp(clock->now()); }

// ---- Meeting ----

Meeting Meeting::from_row(const db::Row& r) {
  Meeting m;
  m.id = r.text(0);
  m.owner_id = r.text(1);
  m.folder_id = r.opt_text(2);
  m.template_id = r.opt_text(3);
  m.title = r.text(4);
  m.agenda = r.text(5);
  m.starts_at = r.opt_text(6);
  m.ends_at = r.opt_text(7);
  m.timezone = r.text(8);
  m.source = r.text(9);
  auto status = MeetingStatus::parse(r.text(10));
  m.status = status.value_or(MeetingStatus::Draft);
  m.status_detail = r.opt_text(11);
  m.consent_confirmed_at = r.opt_text(12);
  m.archived_at = r.opt_text(13);
  m.created_at = r.text(14);
  m.updated_at = r.text(15);
  return m;
}

std::string Meeting::tz() const { return domain::time::zone_or_utc(timezone).name(); }

namespace app {

std::string new_id() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return crypto::uuid_text(b);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Meeting> query_meeting(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto row = TRY(c.query_one(sql, params));
  return Meeting::from_row(row);
}

Result<Meeting> meeting_for(db::Connection& c, std::string_view owner_id, std::string_view meeting_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM meetings WHERE id = ?1 AND owner_id = ?2 AND status <> 'deleting'", MEETING_COLUMNS);
  auto m = TRY(query_meeting(c, sql, {db::Value(meeting_id), db::Value(owner_id)}));
  if (owner_id.empty() || !same_text(owner_id, m.owner_id) || m.status == MeetingStatus::Deleting)
    return std::unexpected(AppError::not_found());
  return m;
}

Result<void> set_status(db::Connection& c, const Meeting& m, MeetingStatus to, bool worker,
                        std::optional<std::string> detail, std::string_view now) {
  TRY_VOID(domain::status::transition(m.status, to, worker));
  auto changed = TRY(c.execute(
      "UPDATE meetings SET status = ?1, status_detail = ?2, updated_at = ?3 WHERE id = ?4 AND owner_id = ?5 AND status = ?6",
      {to.word(), detail, now, m.id, m.owner_id, m.status.word()}));
  if (changed == 0)
    return std::unexpected(AppError::conflict("A reunião mudou enquanto você agia. Recarregue a página."));
  return {};
}

Result<void> audit(db::Connection& c, std::string_view owner_id, std::optional<std::string_view> meeting_id,
                   std::string_view action, std::string_view detail, std::string_view now) {
  TRY(c.execute(
      "INSERT INTO audit_events (owner_id, meeting_id, action, detail, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {owner_id, meeting_id ? db::Value(*meeting_id) : db::Value(), action, detail, now}));
  return {};
}

}  // namespace app
