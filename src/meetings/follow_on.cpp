// The next meeting of a series, prepared from a reviewed note: a week later, with the same people
// and what stayed open on its agenda.
#include <fmt/format.h>

#include <chrono>

#include "core/store.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"

namespace meetings {

namespace {

// The limit covers the whole new agenda, so a long list of open items leaves less room for the old
// text.
constexpr std::size_t kAgendaMax = 4000;
constexpr std::int64_t kMaxAttendees = 50;
// Seven days of 86400 seconds, added to the instant and not to a local calendar date.
constexpr auto kWeek = std::chrono::seconds(604800);

// One agenda line of an open action item: "- body (assignee, prazo YYYY-MM-DD)", the parentheses
// holding only what the item has, and left out when it has neither.
std::string open_item_line(const db::Row& row) {
  // The columns are read by position from the query in follow_on: 0 the body, 1 the assignee's
  // name, 2 the due date. An item given to Ana for 2024-05-10 ends in "(Ana, prazo 2024-05-10)";
  // with the date alone it ends in "(prazo 2024-05-10)".
  std::string extras;
  if (auto name = row.opt_text(1)) extras = *name;
  if (auto due = row.opt_text(2)) {
    if (!extras.empty()) extras += ", ";
    extras += fmt::format("prazo {}", *due);
  }
  std::string body = domain::text::line(row.text(0));
  if (extras.empty()) return fmt::format("- {}", body);
  return fmt::format("- {} ({})", body, extras);
}

// The open items under their heading, a blank line, then the old agenda trimmed; at most 4000
// characters, without trailing white space.
std::string follow_on_agenda(const std::vector<db::Row>& open_items, std::string_view old_agenda) {
  std::string buffer;
  if (!open_items.empty()) {
    buffer = "Pendências da última reunião:\n";
    for (std::size_t i = 0; i < open_items.size(); ++i) {
      if (i > 0) buffer += '\n';
      buffer += open_item_line(open_items[i]);
    }
    // This break ends the last item, and the one added before the old agenda makes the blank line.
    // With no old agenda the final trim takes it off again.
    buffer += '\n';
  }
  // The trimmed agenda is a view into this string, so the string must stay alive until the text is
  // copied into the buffer.
  const std::string stored = domain::text::valid_utf8(old_agenda);
  std::string_view agenda = domain::text::trim(stored);
  if (!agenda.empty()) {
    if (!buffer.empty()) buffer += '\n';
    buffer += agenda;
  }
  // The open items stand first, so the cut takes the end of the old agenda before it touches them.
  // Trimming comes after the cut, which may itself end on white space.
  return std::string(domain::text::trim(domain::text::first_chars(buffer, kAgendaMax)));
}

}  // namespace

std::string next_week(domain::time::Instant at) { return domain::time::stamp(at + kWeek); }

// The new meeting, its empty note, the copied attendees, the search row and the audit row share
// one transaction: a failure before the commit leaves none of them.
base::Result<std::string> follow_on(core::Store store, const core::Session& session, std::string_view meeting_id) {
  const std::string now = store.now_stamp();

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto source = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (source.status != core::MeetingStatus::Review && source.status != core::MeetingStatus::Published)
    return std::unexpected(base::AppError::conflict("A próxima reunião sai de uma nota já revisada."));

  // The left join keeps items without an assignee, whose name is then null.
  auto open_items = TRY(conn->query(
      "SELECT i.body, a.name, i.due_date FROM action_items i LEFT JOIN attendees a ON a.id = i.assignee_attendee_id "
      "WHERE i.meeting_id = ?1 AND i.owner_id = ?2 AND i.done_at IS NULL ORDER BY i.position",
      {source.id, session.id}));
  const std::string agenda = follow_on_agenda(open_items, source.agenda);

  // Stays null when the source has no start or one that does not parse; the new meeting is then an
  // undated draft.
  std::optional<std::string> starts_at;
  if (source.starts_at)
    if (auto at = domain::time::parse_rfc3339(*source.starts_at)) starts_at = next_week(*at);

  const std::string id = app::new_id();
  TRY(conn->execute(
      "INSERT INTO meetings (id, owner_id, folder_id, template_id, title, agenda, starts_at, timezone, source, status, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'manual', 'draft', ?9, ?9)",
      {id, session.id, source.folder_id, source.template_id, source.title, agenda, starts_at, source.timezone, now}));
  TRY(conn->execute("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'empty', ?4)",
                    {app::new_id(), id, session.id, now}));

  // The copies all get the same created_at, so rowid is what keeps their order when this meeting
  // is the source of another.
  auto people = TRY(conn->query(
      "SELECT name, email FROM attendees WHERE meeting_id = ?1 AND owner_id = ?2 ORDER BY created_at, rowid LIMIT ?3",
      {source.id, session.id, kMaxAttendees}));
  // Consent is not carried over: each person has to confirm again for the new meeting.
  for (const db::Row& person : people)
    TRY(conn->execute(
        "INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, consent_confirmed_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', NULL, ?6)",
        {app::new_id(), id, session.id, person.text(0), person.opt_text(1), now}));

  TRY_VOID(search::reindex_after_write(store, conn, id));
  TRY_VOID(app::audit(conn, session.id, id, "meeting.created", "follow-on", now));
  TRY_VOID(tx.commit());
  return id;
}

}  // namespace meetings
