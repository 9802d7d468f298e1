/*
 * Builds a tar archive in memory, one string that grows entry by entry. archive_of lists the
 * meetings, renders each note with markdown, picks a free path and hands both to tar_entry, which
 * appends header, data and fill. One clock reading gives the folder's date and the time of every
 * entry. The query helpers give up their connection on return, before markdown and tasks::open are
 * handed the store.
 */
#include "notes/export_archive.hpp"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "core/store.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "notes/tasks.hpp"

using core::Session;
using core::Store;

namespace exports {

namespace {

constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;

// The value in octal, zero-filled to `digits` digits, into the field at `at`.
void put_octal(std::string& header, std::size_t at, std::size_t digits, std::uint64_t value) {
  // Fills from the last digit back, since the low three bits are the last octal digit: 420 in 11
  // digits becomes "00000000644". The value must be below 8 to the power of `digits`; higher bits
  // are dropped.
  for (std::size_t i = digits; i-- > 0;) {
    header[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// Replaces as many bytes as the text has, so the header keeps its 512 bytes and later offsets stay
// right.
void put_text(std::string& header, std::size_t at, std::string_view text) { header.replace(at, text.size(), text); }

// The name and prefix fields of a path.
std::pair<std::string_view, std::string_view> member_name(std::string_view path) {
  if (path.size() <= kNameField) return {path, {}};
  const std::size_t slash = path.rfind('/');
  // The slash itself goes into neither field, as tar readers put it back between them. A 120-byte
  // path with its last slash at index 30 gives a prefix of 30 bytes and a name of 89. Both views
  // point into `path`.
  if (slash != std::string_view::npos && slash <= kPrefixField && path.size() - slash - 1 <= kNameField &&
      slash + 1 < path.size())
    return {path.substr(slash + 1), path.substr(0, slash)};
  return {path.substr(0, kNameField), {}};
}

std::optional<std::string> query_folder_name(Store store, const Session& session, std::string_view folder_id) {
  auto conn = store.conn();
  auto row = conn->query_one("SELECT name FROM folders WHERE id = ?1 AND owner_id = ?2", {folder_id, session.id});
  if (!row) return std::nullopt;
  return row->text(0);
}

base::Result<std::vector<db::Row>> query_meetings(Store store, const Session& session,
                                                  std::optional<std::string_view> folder_id) {
  auto conn = store.conn();
  // A null ?2 makes the folder test true for every row. The id settles equal times, so the numbers
  // given to clashing names do not change between exports.
  return conn->query(
      "SELECT id, coalesce(starts_at, created_at) FROM meetings WHERE owner_id = ?1 AND status <> 'deleting' "
      "AND (?2 IS NULL OR folder_id = ?2)\n"
      "ORDER BY coalesce(starts_at, created_at), id",
      {session.id, folder_id});
}

std::string local_date(domain::time::Instant at, const domain::time::Zone& zone) {
  return cctz::format("%Y-%m-%d", at, zone.tz());
}

}  // namespace

void tar_entry(std::string& archive, std::string_view path, std::string_view data, std::int64_t mtime) {
  std::string header(kTarBlock, '\0');
  const auto [name, prefix] = member_name(path);
  put_text(header, 0, name);
  // The explicit length 8 takes in the literal's closing zero byte: seven digits and a terminator
  // fill the field.
  put_text(header, 100, std::string_view("0000644", 8));
  put_text(header, 108, std::string_view("0000000", 8));
  put_text(header, 116, std::string_view("0000000", 8));
  put_octal(header, 124, 11, data.size());
  put_octal(header, 136, 11, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  // The checksum is defined over a header whose own field holds eight spaces, so they must stand
  // before the sum; the digits, a zero byte and a space then replace them.
  put_text(header, 148, "        ");
  header[156] = '0';
  put_text(header, 257, std::string_view("ustar", 6));
  put_text(header, 263, "00");
  put_text(header, 345, prefix);
  std::uint32_t sum = 0;
  // Without the cast, bytes above 127, as in accented names, would count as negative where char is
  // signed.
  for (char c : header) sum += static_cast<unsigned char>(c);
  put_octal(header, 148, 6, sum);
  header[154] = '\0';
  header[155] = ' ';
  archive += header;
  archive += data;
  // The outer remainder keeps a full block from gaining another: 513 bytes get 511 zeros, 512 get
  // none.
  archive.append((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0');
}

base::Result<File> archive_of(Store store, const Session& session, std::optional<std::string_view> folder_id) {
  const domain::time::Instant now = store.now();
  const domain::time::Zone zone = domain::time::zone_or_utc(session.timezone);
  std::string dir = "tallyroom-";
  if (folder_id) {
    auto folder = query_folder_name(store, session, *folder_id);
    if (!folder) return std::unexpected(base::AppError::not_found());
    dir += domain::text::file_name(*folder) + "-";
  }
  dir += local_date(now, zone);
  const std::vector<db::Row> meetings = TRY(query_meetings(store, session, folder_id));
  const std::int64_t mtime =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), 0);

  std::string archive;
  std::set<std::string, std::less<>> taken;
  for (const db::Row& m : meetings) {
    const File note = TRY(markdown(store, session, m.text(0)));
    std::string_view stem = note.name;
    if (stem.ends_with(".md")) stem.remove_suffix(3);
    const auto when = domain::time::parse_rfc3339(m.text(1));
    const std::string name = fmt::format("{}-{}", when ? local_date(*when, zone) : "", stem);
    std::string path = fmt::format("{}/{}.md", dir, name);
    // Compares whole paths, numbered ones included, so a title that itself ends in "-2" cannot
    // take a used path.
    for (int n = 2; taken.contains(path); ++n) path = fmt::format("{}/{}-{}.md", dir, name, n);
    tar_entry(archive, path, note.text, mtime);
    taken.insert(std::move(path));
  }
  if (!folder_id) {
    const std::vector<tasks::Entry> open_tasks = TRY(tasks::open(store, session, now));
    if (std::ranges::any_of(open_tasks, [](const tasks::Entry& e) { return e.task.due.has_value(); }))
      tar_entry(archive, dir + "/tarefas.ics", tasks::calendar(open_tasks, now), mtime);
  }
  // Two zero blocks mark the end of a tar archive.
  archive.append(2 * kTarBlock, '\0');
  return File{dir + ".tar", std::move(archive)};
}

}  // namespace exports
