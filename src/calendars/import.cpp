// Turning an agenda event into a meeting: the event is read again from the calendars for a short
// window around its date, never taken from what the browser sent.
#include <cctz/time_zone.h>

#include <chrono>
#include <string>

#include "calendars/calendars.hpp"
#include "domain/text.hpp"
#include "meetings/meetings.hpp"

using base::AppError;

namespace calendars {

namespace {

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2200;
constexpr std::string_view kGone = "Esse evento não está mais no calendário.";
constexpr std::string_view kAllDay =
    "Eventos de dia inteiro não viram nota de reunião. Crie uma nota manual, se precisar.";

// The first item the posted id names: the exact agenda id, or, for an id without "~", the
// provider's event id.
const Shown* find(const Agenda& agenda, std::string_view posted) {
  const bool bare = posted.find('~') == std::string_view::npos;
  for (const Shown& item : agenda.shown)
    if (item.key == posted || (bare && item.event.id == posted)) return &item;
  return nullptr;
}

}  // namespace

std::optional<Date> day_of(std::string_view text) {
  if (!domain::text::is_valid_utf8(text)) return std::nullopt;
  std::string trimmed(domain::text::trim(text));
  cctz::time_point<cctz::seconds> at;
  if (!cctz::parse("%Y-%m-%d", trimmed, cctz::utc_time_zone(), &at)) return std::nullopt;
  Date day(cctz::convert(at, cctz::utc_time_zone()));
  if (day.year() < kFirstYear || day.year() > kLastYear) return std::nullopt;
  return day;
}

base::Result<std::string> import_event(Calendars app, const core::Session& session, std::string_view event_id,
                                       std::string_view date) {
  const std::string posted = domain::text::line(event_id);
  const auto zone = domain::time::zone_or_utc(session.timezone);
  Date first;
  Date last;
  if (auto day = day_of(date)) {
    first = *day - 1;
    last = *day + 1;
  } else {
    Date today(cctz::convert(app.now(), zone.tz()));
    first = today - 1;
    last = today + 14;
  }

  const Agenda found = TRY(agenda(app, session, first, last));
  const Shown* item = find(found, posted);
  if (!item) {
    if (!found.problems.empty())
      return std::unexpected(AppError::conflict("O calendário não respondeu: " + found.problems.front().sentence));
    return std::unexpected(AppError::invalid(std::string(kGone)));
  }
  if (item->meeting_id) return *item->meeting_id;
  if (item->event.all_day) return std::unexpected(AppError::invalid(std::string(kAllDay)));
  return meetings::import(app, session, item->provider, item->event);
}

}  // namespace calendars
