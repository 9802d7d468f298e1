/*
 * Reads a person's action items from SQL rows into tasks, changes their done state or due date,
 * and turns lists of entries into iCalendar text or sheet rows. The queries share one column list,
 * which a single row mapper decodes by position. Each database step takes the connection lock in
 * its own short block and lets go before mapping rows or calling into the review code, which locks
 * for itself. The feed functions touch no database: they work on entries whose due group was fixed
 * when the list was built.
 */
#include "notes/tasks.hpp"

#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <chrono>

#include "domain/summary.hpp"
#include "notes/review.hpp"

using base::AppError;
using base::Result;
using core::Session;
using core::Store;

namespace tasks {

namespace {

// The column order is a contract with task_of, which reads by index 0 to 6. The LEFT JOIN keeps
// items that have no assignee; their name comes back null.
constexpr std::string_view kColumns =
    "SELECT i.id, i.body, i.due_date, a.name, m.id, m.title, m.status FROM action_items i "
    "JOIN meetings m ON m.id = i.meeting_id LEFT JOIN attendees a ON a.id = i.assignee_attendee_id ";

// "due_date IS NULL" yields 0 for dated rows and 1 for undated ones, so undated items sort last.
const std::string kOpen =
    std::string(kColumns) +
    "WHERE i.owner_id = ?1 AND m.owner_id = ?1 AND i.done_at IS NULL AND m.status <> 'deleting' "
    "AND m.archived_at IS NULL "
    "ORDER BY i.due_date IS NULL, i.due_date, coalesce(m.starts_at, m.created_at) DESC, i.position";

// An open item has a null done_at, for which the comparison is not true, so it needs no condition
// of its own.
const std::string kRecentlyDone =
    std::string(kColumns) +
    "WHERE i.owner_id = ?1 AND m.owner_id = ?1 AND i.done_at >= ?2 AND m.status <> 'deleting' "
    "AND m.archived_at IS NULL "
    "ORDER BY i.done_at DESC, i.position LIMIT 20";

// Neither done_at nor archived_at is tested, so a finished item can be reopened and items of
// archived meetings can still be changed.
constexpr std::string_view kItemMeeting =
    "SELECT i.meeting_id FROM action_items i JOIN meetings m ON m.id = i.meeting_id "
    "WHERE i.id = ?1 AND i.owner_id = ?2 AND m.owner_id = ?2 AND m.status <> 'deleting'";

constexpr std::string_view kOpenItemDue =
    "SELECT i.due_date FROM action_items i JOIN meetings m ON m.id = i.meeting_id "
    "WHERE i.id = ?1 AND i.owner_id = ?2 AND m.owner_id = ?2 AND m.status <> 'deleting' AND i.done_at IS NULL";

// The lookup's conditions again, so that an item completed or deleted after it keeps its date.
constexpr std::string_view kSnooze =
    "UPDATE action_items SET due_date = ?1, updated_at = ?2 WHERE id = ?3 AND owner_id = ?4 AND done_at IS NULL "
    "AND EXISTS (SELECT 1 FROM meetings m WHERE m.id = action_items.meeting_id AND m.owner_id = ?4 "
    "AND m.status <> 'deleting')";

constexpr std::int64_t kRecentDays = 7;

// Text that does not parse gives no date, so such an item is treated as undated here, although
// kOpen still sorts it among the dated rows.
std::optional<cctz::civil_day> due_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return domain::summary::parse_date(*text);
}

Task task_of(const db::Row& r) {
  return Task{r.text(0), r.text(1), due_of(r.opt_text(2)),   r.opt_text(3),
              r.text(4), r.text(5), r.text(6) == "published"};
}

std::string compact_date(cctz::civil_day day) {
  return fmt::format("{:04}{:02}{:02}", day.year(), day.month(), day.day());
}

// Neither escapes nor folds, so it suits only short content without user text; the rest goes
// through ical_escape and ical_fold.
void line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

// Each code point of a UTF-8 text as the bytes it took (a bad sequence as its own bytes) and its
// value (negative for a bad sequence).
template <class F>
void each_character(std::string_view s, F&& f) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Advances i past the whole sequence, so start to i spans exactly the bytes of this character.
    U8_NEXT(data, i, length, c);
    f(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

std::string Task::assignee_label() const { return assignee ? *assignee : std::string(kUnassigned); }

std::string date_text(cctz::civil_day day) { return domain::summary::date_text(day); }

Result<std::vector<Entry>> open(Store store, const Session& session, domain::time::Instant now) {
  const cctz::civil_day today = domain::tasks::today(session.timezone, now);
  std::vector<db::Row> rows;
  {
    // The rows are declared outside this block so that they outlive the lock, which is held for
    // the query alone.
    auto conn = store.conn();
    rows = TRY(conn->query(kOpen, {session.id}));
  }
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (const db::Row& r : rows) {
    Task task = task_of(r);
    const DueGroup group = domain::tasks::due_group(task.due, today);
    entries.push_back(Entry{group, std::move(task)});
  }
  return entries;
}

Result<std::vector<Task>> recently_done(Store store, const Session& session, domain::time::Instant now) {
  // A rolling span, not calendar days: at 15:00 on the 10th, an item completed on the 3rd at 15:00
  // is included and one at 14:59 is not.
  const std::string cut_off = domain::time::stamp(now - std::chrono::days(kRecentDays));
  std::vector<db::Row> rows;
  {
    auto conn = store.conn();
    rows = TRY(conn->query(kRecentlyDone, {session.id, cut_off}));
  }
  std::vector<Task> done;
  done.reserve(rows.size());
  for (const db::Row& r : rows) done.push_back(task_of(r));
  return done;
}

Result<void> set_done(Store store, const Session& session, std::string_view item_id, bool done) {
  std::string meeting_id;
  {
    auto conn = store.conn();
    // Any failure of the lookup is answered as an unknown item.
    auto row = conn->query_one(kItemMeeting, {item_id, session.id});
    if (!row) return std::unexpected(AppError::not_found());
    meeting_id = row->text(0);
  }
  // Called after the block above has ended, because toggle_action_done takes the connection lock
  // itself and its caller must not hold it.
  return review::toggle_action_done(store, session, meeting_id, item_id, done);
}

Result<Snoozed> snooze(Store store, const Session& session, std::string_view item_id, std::string_view choice,
                       domain::time::Instant now) {
  std::optional<std::string> stored;
  {
    auto conn = store.conn();
    // Any failure of the lookup is answered as an unknown item.
    auto row = conn->query_one(kOpenItemDue, {item_id, session.id});
    if (!row) return std::unexpected(AppError::not_found());
    stored = row->opt_text(0);
  }
  const cctz::civil_day today = domain::tasks::today(session.timezone, now);
  const std::optional<cctz::civil_day> current = due_of(stored);
  // A refused choice returns here, before anything is written.
  const cctz::civil_day due = TRY(domain::tasks::snooze_date(choice, today, current));
  const std::string stamp = domain::time::stamp(now);
  std::int64_t changed = 0;
  {
    auto conn = store.conn();
    // Declares that the write touches this account's rows alone, so other accounts' kept reads
    // stay valid.
    conn.changes(kept::Key::account(session.id));
    changed = TRY(conn->execute(kSnooze, {date_text(due), stamp, item_id, session.id}));
  }
  // No row matched, so the item was completed or deleted, or its meeting began deletion, between
  // the two holds of the lock.
  if (changed == 0) return std::unexpected(AppError::not_found());
  // An item without a readable date counts as moved, since an empty optional differs from any day.
  // When the date stays the same the update has still run and renewed updated_at.
  return Snoozed{due, current != due};
}

// ---- feeds ----

std::string ical_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the backslashes added here are never escaped again: "a;b" becomes
  // "a\;b".
  each_character(text, [&](UChar32 c, std::string_view bytes) {
    switch (c) {
      case '\\': out += "\\\\"; return;
      case ';': out += "\\;"; return;
      case ',': out += "\\,"; return;
      case '\n': out += "\\n"; return;
      default: break;
    }
    // Bad sequences carry a negative value; without the test for c >= 0 they would fall under 0x1F
    // and turn into spaces. Line feeds have already returned above, so CR LF gives a space
    // followed by the escaped line feed.
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) out += ' ';
    else out += bytes;
  });
  return out;
}

std::string ical_fold(std::string_view text) {
  constexpr std::size_t kMaxOctets = 75;
  std::string out;
  // Each fold adds three bytes (CR, LF, space), estimated at one fold per 64 bytes of text; the
  // last 2 are for the closing CR LF.
  out.reserve(text.size() + text.size() / 64 * 3 + 2);
  std::size_t count = 0;
  each_character(text, [&](UChar32, std::string_view bytes) {
    // Tested before appending, so a character that does not fit moves whole to the next line. 100
    // ASCII characters give a line of 75 octets, then one of 26: the space and the remaining 25.
    if (count + bytes.size() > kMaxOctets) {
      out += "\r\n ";
      count = 1;
    }
    out += bytes;
    count += bytes.size();
  });
  out += "\r\n";
  return out;
}

std::string calendar(std::span<const Entry> entries, domain::time::Instant generated) {
  const std::string stamp = cctz::format("%Y%m%dT%H%M%SZ", generated, cctz::utc_time_zone());
  std::string out;
  line(out, "BEGIN:VCALENDAR");
  line(out, "VERSION:2.0");
  line(out, "PRODID:-//Orlim Quorla//Tallyroom//PT");
  line(out, "CALSCALE:GREGORIAN");
  line(out, "X-WR-CALNAME:Tarefas do Tallyroom");
  for (const Entry& e : entries) {
    const Task& t = e.task;
    if (!t.due) continue;
    std::string description = "Da reunião: " + t.meeting_title;
    // This raw line feed separates the two parts and becomes an escaped one in ical_escape below.
    if (t.assignee) description += "\nResponsável: " + *t.assignee;
    line(out, "BEGIN:VEVENT");
    // Built from the item's id, so the same task keeps its UID each time the feed is generated.
    out += ical_fold(fmt::format("UID:{}@tallyroom", ical_escape(t.id)));
    line(out, "DTSTAMP:" + stamp);
    line(out, "DTSTART;VALUE=DATE:" + compact_date(*t.due));
    // The end date is exclusive, so a one-day event ends on the following day: due 2025-03-31
    // gives 20250401, as civil_day carries into the next month.
    line(out, "DTEND;VALUE=DATE:" + compact_date(*t.due + 1));
    // Escaping must come before folding: the other way round, added backslashes could push a line
    // past 75 octets and the fold's own line breaks would be escaped.
    out += ical_fold("SUMMARY:" + ical_escape("Tarefa: " + t.body));
    out += ical_fold("DESCRIPTION:" + ical_escape(description));
    line(out, "TRANSP:TRANSPARENT");
    line(out, "END:VEVENT");
  }
  line(out, "END:VCALENDAR");
  return out;
}

std::vector<std::vector<std::string>> sheet(std::span<const Entry> entries) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size() + 1);
  rows.push_back({"Tarefa", "Responsável", "Prazo", "Situação", "Reunião", "Nota"});
  for (const Entry& e : entries) {
    const Task& t = e.task;
    // The cells must follow the order of the header row above. The group is the one stored in the
    // entry, not worked out again for the current day.
    rows.push_back({t.body, t.assignee.value_or(""), t.due ? date_text(*t.due) : "",
                    std::string(domain::tasks::label(e.group)), t.meeting_title,
                    t.published ? "publicada" : "em revisão"});
  }
  return rows;
}

}  // namespace tasks
