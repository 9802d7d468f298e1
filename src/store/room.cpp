// The room of the database on its disk, and the upkeep it owes (db.hpp).
#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "store/db.hpp"
#include "store/sqlite_calls.hpp"

using base::AppError;
using base::Result;

namespace db {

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

// ---- The VACUUM owed, paid at the start ----

namespace {

constexpr std::string_view kDatabaseTarget = "tallyroom::db";

// Megabytes, for the log lines that people read.
long long megabytes(std::uint64_t bytes) { return static_cast<long long>((bytes + 999'999) / 1'000'000); }

// While the VACUUM stays owed, the pages no table holds are blanked in place: what they held (an
// index taken out of the schema, with the words of meetings deleted since) leaves the file without
// taking any room. The VACUUM that leaves them behind stays owed.
void blank_while_owed(Connection& c) {
  auto blanked = blank_unused_pages(c);
  if (!blanked)
    logging::warn(kDatabaseTarget, "the pages no table holds are not blanked: they keep what they held until a VACUUM",
                  {{"error", blanked.error().log_text()}});
  else if (*blanked > 0)
    logging::info(kDatabaseTarget, "pages no table holds blanked until the VACUUM leaves them behind",
                  {{"pages", static_cast<long long>(*blanked)}});
}

// The VACUUM stays owed, and the warning says why and what its debt means meanwhile.
void still_owed(std::string_view why, std::vector<logging::Field> fields) {
  logging::warn(kDatabaseTarget,
                fmt::format("a VACUUM is still owed ({}): until one succeeds, \"PRAGMA integrity_check\" reports the "
                            "pages that no table holds (the copies are vacuumed as they are written); the next start "
                            "tries again",
                            why),
                std::move(fields));
}

}  // namespace

void pay_owed_vacuum(Connection& c, const RoomMeasure& room) {
  auto owed = vacuum_owed(c);
  if (owed && !*owed) return;
  if (!owed) return still_owed("its mark cannot be read", {{"error", owed.error().log_text()}});
  if (auto emptied = give_back_room(c); !emptied)
    return still_owed("the WAL cannot be emptied first", {{"error", emptied.error().log_text()}});
  auto needed = vacuum_bytes(c);
  if (!needed) return still_owed("its size cannot be read", {{"error", needed.error().log_text()}});
  const std::uint64_t wanted = *needed + kRoomKept;
  const std::optional<std::uint64_t> free = room(file_of(c).parent_path());
  if (free && *free < wanted) {
    still_owed(
        fmt::format("it needs {} MB free on the database's disk, and {} MB are", megabytes(wanted), megabytes(*free)),
        {{"needed_bytes", static_cast<long long>(wanted)}, {"free_bytes", static_cast<long long>(*free)}});
    return blank_while_owed(c);
  }
  // A disk whose room cannot be measured is tried: a VACUUM that fails for lack of room gives it back.
  logging::info(kDatabaseTarget,
                "vacuuming the database: pages that no table holds stay in the file until this VACUUM ends",
                {{"needed_bytes", static_cast<long long>(wanted)}});
  // Whatever the estimate, it stops where the room kept for people's writes begins: its copy and
  // its WAL take the room measured, less kRoomKept, and the file does not grow.
  auto ran = [&]() -> Result<void> {
    std::optional<HeldRoom> held;
    if (const auto bytes = upkeep_room(c, room)) held.emplace(TRY(HeldRoom::begin(c, *bytes, 0)));
    return vacuum(c);
  }();
  // The WAL holds the whole file after a VACUUM, or the pages of one that failed: room given back.
  auto given = give_back_room(c);
  if (ran) {
    if (!given)
      logging::warn(kDatabaseTarget, "database vacuumed; the room its WAL took is not given back yet",
                    {{"error", given.error().log_text()}});
    else logging::info(kDatabaseTarget, "database vacuumed");
    return;
  }
  const std::string error = ran.error().for_lack_of_room()
                                ? fmt::format("{} (it stopped where the {} MB kept free for people's writes begin)",
                                              ran.error().log_text(), megabytes(kRoomKept))
                                : ran.error().log_text();
  still_owed(given ? "it failed, and the room it took is given back" : "it failed, and the room it took is still taken",
             {{"error", error}, {"give_back", given ? std::string("done") : given.error().log_text()}});
  if (given) blank_while_owed(c);
}

}  // namespace db
