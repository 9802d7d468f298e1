// A calendar event that changed after its import: the draft meeting follows its title and times.
#include "app.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings.hpp"
#include "search.hpp"

namespace meetings {

namespace {

constexpr std::size_t kTitleMax = 160;

}  // namespace

Result<bool> apply_calendar_change(App& app, std::string_view owner_id, std::string_view provider,
                                   const adapters::calendar::CalendarEvent& event) {
  const std::string now = app.now_stamp();
  // A meeting title has 1 to 160 characters: a title that cleans to nothing gets the default of
  // the import rather than making the update fail.
  std::string title = domain::text::first_chars(domain::text::line(event.title), kTitleMax);
  if (title.empty()) title = "Sem título";
  const std::string starts_at = domain::time::stamp(event.starts_at);
  const std::string ends_at = domain::time::stamp(event.ends_at);

  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  auto changed = TRY(conn->query(
      "UPDATE meetings SET title = ?1, starts_at = ?2, ends_at = ?3, updated_at = ?4 "
      "WHERE owner_id = ?5 AND calendar_provider = ?6 AND external_event_id = ?7 AND status = 'draft' RETURNING id",
      {title, starts_at, ends_at, now, owner_id, provider, event.id}));
  // The search row carries the title: a renamed meeting is found under its new title only.
  for (const db::Row& row : changed) TRY_VOID(search::reindex(*conn, row.text(0)));
  TRY_VOID(tx.commit());
  return !changed.empty();
}

}  // namespace meetings
