#include "upkeep/backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/disk.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "search/search.hpp"

using base::AppError;
using base::Result;

namespace backups {

namespace {

constexpr std::string_view kPrefix = "tallyroom-";
constexpr std::string_view kSuffix = ".sqlite";
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::size_t kKept = 7;
constexpr std::string_view kTarget = "tallyroom::backups";

std::unexpected<AppError> system_error(const std::filesystem::path& path, const std::error_code& ec) {
  return std::unexpected(AppError::internal(path.string() + ": " + ec.message()));
}

std::filesystem::path directory(const std::filesystem::path& data_dir) { return data_dir / "backups"; }

// The directory of the copies, created when missing, owner-only.
Result<std::filesystem::path> ensure_directory(const std::filesystem::path& data_dir) {
  const auto dir = directory(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return system_error(data_dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return system_error(dir, std::error_code(errno, std::generic_category()));
  ::chmod(dir.c_str(), 0700);  // a failure here is not worth stopping the copy
  return dir;
}

std::filesystem::path todays_path(core::Store store, const std::filesystem::path& dir) {
  const std::string date = domain::time::stamp(store.now()).substr(0, 10);
  return dir / (std::string(kPrefix) + date + std::string(kSuffix));
}

// The files SQLite may keep beside a database that was opened; they belong to the copy and go
// with it, so that none is ever read together with another file of the same name.
void remove_companions(const std::filesystem::path& copy) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(copy.string() + suffix, ec);
  }
}

Result<void> remove_copy(const std::filesystem::path& copy) {
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  if (ec) return system_error(copy, ec);
  remove_companions(copy);
  return {};
}

// The files of copies that never finished in the directory of the copies: every name that begins
// with ".partial-" (whatever wrote it), and with it the files SQLite kept beside such a file.
bool is_partial_name(std::string_view name) { return name.starts_with(kPartialPrefix); }

// True when the copy needs mending before it takes its name: the index is doubted (search is off
// in the live database), a VACUUM is owed (the pages of an index taken out of the schema are still
// in the file), or writes marked the index for rebuilding (it may miss writes, and keep the words
// of meetings deleted since).
Result<bool> needs_mending(db::Copy& copy, bool index_doubted) {
  if (index_doubted) return true;
  auto c = TRY(copy.open());
  if (TRY(db::vacuum_owed(c))) return true;
  return search::rebuild_marked(c);
}

// Fails for lack of room (AppError::no_room) unless the disk of `dir` has `bytes` free, and
// kWalKept more for the writes that go on meanwhile: upkeep never takes the room they need. A
// disk whose room cannot be measured is tried: what fails for lack of room gives it back.
Result<void> room_for(const db::RoomMeasure& room, const std::filesystem::path& dir, std::uint64_t bytes,
                      std::string_view what) {
  const std::uint64_t wanted = bytes + static_cast<std::uint64_t>(db::kWalKept);
  const std::optional<std::uint64_t> free = room(dir);
  if (!free || *free >= wanted) return {};
  return std::unexpected(AppError::no_room(
      fmt::format("{} needs {} bytes free on the disk of {}, and {} are", what, wanted, dir.string(), *free)));
}

// Makes the copy sound before it takes its name: mended when it needs it (or when it fails the
// check as it is), then checked as `restore` checks it. Mending works on the copy alone: its
// search index is made again from its meetings (search::make_again) and the file vacuumed, which
// also leaves behind every page no table holds and clears a VACUUM owed; it runs only with the
// room it writes free beside the copy (db::vacuum_bytes). The live database is not touched.
Result<void> make_sound(db::Copy& copy, bool index_doubted, const db::RoomMeasure& room) {
  if (!TRY(needs_mending(copy, index_doubted)) && copy.check()) return {};
  {
    auto c = TRY(copy.open());
    TRY_VOID(room_for(room, copy.destination().parent_path(), TRY(db::vacuum_bytes(c)), "the mend of a database copy"));
    if (search::make_again(c, room) == search::IndexState::Off)
      return std::unexpected(AppError::internal("the copy's search index could not be made again"));
    TRY_VOID(db::vacuum(c));
  }
  TRY_VOID(copy.check());
  logging::info(kTarget,
                "database copy mended before it takes its name: its search index made again from the meetings and "
                "its file vacuumed",
                {{"copy", copy.destination().string()}});
  return {};
}

// Copies the live database to `target` in `dir` (replacing a file of that name) as a db::Copy,
// holding the connection lock only while the pages are copied, then makes the copy sound
// (make_sound) and gives it its name. The copy starts only with room for the whole file free
// beside it; the leftovers of unfinished copies go before it starts. A copy that fails removes
// what it wrote. How it went is told (Copies::disk).
Result<void> write_copy(Copies copies, const std::filesystem::path& target) {
  auto written = [&]() -> Result<void> {
    std::filesystem::path live;
    std::uint64_t bytes = 0;
    {
      auto conn = copies.conn();
      live = db::file_of(*conn);
      bytes = TRY(db::file_bytes(*conn));
    }
    TRY_VOID(room_for(copies.database.room_measure(), target.parent_path(), bytes, "a database copy"));
    auto copy = TRY(db::Copy::begin(live, target, db::Replaces::AnyFile, is_partial_name));
    {
      auto conn = copies.conn();
      TRY_VOID(copy.take(*conn));
    }
    TRY_VOID(make_sound(copy, !copies.search_on, copies.database.room_measure()));
    return copy.finish();
  }();
  if (written) copies.disk.copy_written();
  else copies.disk.copy_failed(copies.now(), written.error().for_lack_of_room());
  return written;
}

}  // namespace

bool is_backup_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  if (!domain::text::is_valid_utf8(name)) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  const std::string_view middle =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return domain::text::char_count(middle) == 10;
}

std::vector<std::filesystem::path> list(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory(data_dir), ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_backup_name(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::size_t remove_unfinished(const std::filesystem::path& data_dir) {
  return db::remove_unfinished_copies(directory(data_dir), is_partial_name);
}

Result<std::optional<std::filesystem::path>> daily(Copies copies) {
  const auto dir = TRY(ensure_directory(copies.data_dir));
  const auto target = todays_path(copies, dir);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return std::nullopt;
  TRY_VOID(write_copy(copies, target));
  const auto kept = list(copies.data_dir);
  for (std::size_t i = kKept; i < kept.size(); ++i) (void)remove_copy(kept[i]);
  return target;
}

Result<bool> after_deletion(Copies copies) {
  const auto dir = TRY(ensure_directory(copies.data_dir));
  const auto fresh = todays_path(copies, dir);
  // The fresh copy comes first, so that the set is never empty while it can be helped. When it
  // cannot be made, the old copies go all the same: they hold the deleted meeting.
  const auto written = write_copy(copies, fresh);
  if (!written)
    logging::error(kTarget,
                   "no backup after a deletion: the fresh copy was not written, and the copies that hold the "
                   "deleted meeting are removed all the same; the next daily backup writes one",
                   {{"error", written.error().log_text()}});
  std::optional<AppError> failed;
  for (const auto& copy : list(copies.data_dir)) {
    if (written && copy == fresh) continue;
    if (auto removed = remove_copy(copy); !removed && !failed) failed = removed.error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return written.has_value();
}

Result<void> copy_to(db::Connection& live, const std::filesystem::path& destination) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(destination, ec).parent_path();
  TRY_VOID(room_for(db::free_room, dir, TRY(db::file_bytes(live)), "a database copy"));
  auto copy = TRY(db::Copy::begin(db::file_of(live), destination, db::Replaces::Database));
  TRY_VOID(copy.take(live));
  TRY_VOID(make_sound(copy, false, db::free_room));
  return copy.finish();
}

}  // namespace backups
