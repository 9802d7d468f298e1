/*
 * Builds the agenda from the owner's manual meetings alone, so `problems` and `source_titles` stay
 * empty. `agenda` checks the range, has `window` turn the local dates into a UTC interval, reads
 * the rows while it holds the connection, and sorts after letting it go.
 */
#include "calendars.hpp"

#include <algorithm>
#include <chrono>

#include "app.hpp"
#include "domain/ical.hpp"

namespace calendars {

namespace {

constexpr int kMaxWindowDays = 62;

// All-day items first, then by start, then by title bytes; stable.
bool before(const Shown& a, const Shown& b) {
  if (a.event.all_day != b.event.all_day) return a.event.all_day;
  if (a.event.starts_at != b.event.starts_at) return a.event.starts_at < b.event.starts_at;
  return a.event.title < b.event.title;
}

}  // namespace

std::pair<domain::time::Instant, domain::time::Instant> window(const domain::time::Zone& zone, Date first, Date last) {
  // Built from two local midnights rather than by adding 24 hours, so a day on which the clocks
  // change keeps its real 23 or 25 hours.
  return {domain::ical::to_utc(zone.tz(), cctz::civil_second(first)),
          domain::ical::to_utc(zone.tz(), cctz::civil_second(last + 1))};
}

Result<Agenda> agenda(App& app, const Session& session, Date from, Date to) {
  if (to < from || to - from > kMaxWindowDays)
    return std::unexpected(AppError::invalid("Escolha um período de até 62 dias."));
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto [start, end] = window(zone, from, to);

  Agenda out;
  {
    auto conn = app.conn();
    // A meeting without an end counts as ending when it starts; past 200 rows, the latest starts
    // are dropped.
    auto rows = TRY(conn->query(
        "SELECT id, title, starts_at, ends_at FROM meetings\n"
        "         WHERE owner_id = ?1 AND source = 'manual' AND starts_at IS NOT NULL AND starts_at < ?3 "
        "AND coalesce(ends_at, starts_at) >= ?2 AND status <> 'deleting'\n"
        "         ORDER BY starts_at LIMIT 200",
        {session.id, domain::time::stamp(start), domain::time::stamp(end)}));
    for (const db::Row& r : rows) {
      auto starts = domain::time::parse_rfc3339(r.text(2));
      if (!starts) continue;
      auto ends = r.is_null(3) ? std::nullopt : domain::time::parse_rfc3339(r.text(3));
      // A missing, unreadable or not later end becomes half an hour: 14:00 to 14:00 shows as 14:00
      // to 14:30.
      if (!ends || *ends <= *starts) ends = *starts + std::chrono::minutes(30);
      auto event = adapters::calendar::CalendarEvent::timed(r.text(0), r.text(1), *starts, *ends);
      event.calendar = "Tallyroom";
      out.shown.push_back(Shown{"notes~" + r.text(0), "Suas notas", "manual", std::move(event), r.text(0), 8});
    }
  }
  std::stable_sort(out.shown.begin(), out.shown.end(), before);
  return out;
}

}  // namespace calendars
