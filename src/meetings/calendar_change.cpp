// A calendar event that changed after its import: the draft meeting follows its title and times,
// and the webhook delivery that brought the change is recorded with it.
#include "core/store.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"

namespace meetings {

namespace {

constexpr std::size_t kTitleMax = 160;

}  // namespace

base::Result<bool> apply_calendar_change(core::Store store, const core::LockedConn& conn, std::string_view owner_id,
                                         std::string_view provider, const providers::calendar::CalendarEvent& event,
                                         std::string_view now) {
  // A meeting title has 1 to 160 characters: a title that cleans to nothing gets the default of
  // the import rather than making the update fail.
  std::string title = domain::text::first_chars(domain::text::line(event.title), kTitleMax);
  if (title.empty()) title = "Sem título";
  const std::string starts_at = domain::time::stamp(event.starts_at);
  const std::string ends_at = domain::time::stamp(event.ends_at);

  auto changed = TRY(conn->query(
      "UPDATE meetings SET title = ?1, starts_at = ?2, ends_at = ?3, updated_at = ?4 "
      "WHERE owner_id = ?5 AND calendar_provider = ?6 AND external_event_id = ?7 AND status = 'draft' RETURNING id",
      {title, starts_at, ends_at, now, owner_id, provider, event.id}));
  // The search row carries the title: a renamed meeting is found under its new title only.
  for (const db::Row& row : changed) TRY_VOID(search::reindex_after_write(store, conn, row.text(0)));
  return !changed.empty();
}

base::Result<CalendarDelivery> follow_calendar_delivery(core::Store store, std::string_view provider,
                                                        std::string_view event_id, std::string_view owner_id,
                                                        const providers::calendar::CalendarEvent& event) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(owner_id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const std::int64_t recorded = TRY(conn->execute(
      "INSERT INTO provider_events (provider, event_id, received_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
      {provider, event_id, now}));
  if (recorded == 0) return CalendarDelivery::Duplicate;  // the transaction rolls back: it wrote nothing
  const bool changed = TRY(apply_calendar_change(store, conn, owner_id, provider, event, now));
  TRY_VOID(tx.commit());
  return changed ? CalendarDelivery::Applied : CalendarDelivery::Ignored;
}

}  // namespace meetings
