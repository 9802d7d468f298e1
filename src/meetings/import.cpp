// Meetings made from calendar events: one draft per event, owner and provider key.
#include <optional>
#include <string>

#include "core/store.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"

namespace meetings {

namespace {

constexpr std::size_t kTitleMax = 160;
constexpr std::size_t kAgendaMax = 4000;
constexpr std::size_t kNameMax = 120;
constexpr std::string_view kUntitled = "Sem título";

// The zone the meeting keeps: the event's own when it names one, else the owner's, else UTC.
std::string meeting_zone(const providers::calendar::CalendarEvent& event, const core::Session& session) {
  // The name is checked as UTF-8 before it is trimmed. A name that is not valid text, or that
  // find_zone does not know, falls through to the owner's zone and does not fail the import.
  if (event.time_zone) {
    std::string_view name = *event.time_zone;
    if (domain::text::is_valid_utf8(name))
      if (auto zone = domain::time::find_zone(domain::text::trim(name))) return zone->name();
  }
  return domain::time::zone_or_utc(session.timezone).name();
}

}  // namespace

// Importing the same event again returns the id of the first import, so a caller may repeat the
// call. Title and agenda are cut to their limits here, where create refuses a form that is too
// long.
base::Result<std::string> import(core::Store store, const core::Session& session, std::string_view provider_key,
                                 const providers::calendar::CalendarEvent& event) {
  const std::string now = store.now_stamp();
  const std::string zone = meeting_zone(event, session);
  std::string title = domain::text::first_chars(domain::text::line(event.title), kTitleMax);
  if (title.empty()) title = kUntitled;
  const std::string agenda = domain::text::first_chars(domain::text::clean(event.description), kAgendaMax);

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  // The lookup runs in the same transaction as the insert and looks at neither status nor
  // archiving. A meeting already there is returned as it stands, without taking the event's new
  // title or times.
  auto earlier = TRY(conn->query_opt(
      "SELECT id FROM meetings WHERE owner_id = ?1 AND calendar_provider = ?2 AND external_event_id = ?3",
      {session.id, provider_key, event.id}));
  if (earlier) return earlier->text(0);

  std::string id = app::new_id();
  TRY(conn->execute(
      "INSERT INTO meetings (id, owner_id, title, agenda, starts_at, ends_at, timezone, source, calendar_provider, "
      "external_event_id, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'calendar', ?8, ?9, 'draft', ?10, ?10)",
      {id, session.id, title, agenda, domain::time::stamp(event.starts_at), domain::time::stamp(event.ends_at), zone,
       provider_key, event.id, now}));
  // The note is made with the meeting because save_rough_notes reads and updates an existing row.
  TRY(conn->execute("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'empty', ?4)",
                    {app::new_id(), id, session.id, now}));

  for (const providers::calendar::EventAttendee& person : event.attendees) {
    // A blank or invalid address does not drop the person: they are added with a null email.
    std::optional<std::string> address;
    if (person.email && !domain::text::line(*person.email).empty()) {
      if (auto valid = domain::text::email(*person.email)) address = std::move(*valid);
    }
    if (address && *address == session.email) continue;  // the owner is not their own attendee
    // The name is required, so someone with an address but no name is left out.
    std::string name = domain::text::first_chars(domain::text::line(person.name), kNameMax);
    if (name.empty()) continue;
    // A row that breaks a uniqueness rule is skipped, so a person listed twice in the event does
    // not stop the import.
    TRY(
        conn->execute("INSERT OR IGNORE INTO attendees (id, meeting_id, owner_id, name, email, source, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 'calendar', ?6)",
                      {app::new_id(), id, session.id, name, address ? db::Value(*address) : db::Value(), now}));
  }

  // Runs after the attendees are in and before the commit, so the search row is written together
  // with the meeting it describes.
  TRY_VOID(search::reindex_after_write(store, conn, id));
  TRY_VOID(app::audit(conn, session.id, id, "meeting.imported", provider_key, now));
  TRY_VOID(tx.commit());
  return id;
}

}  // namespace meetings
