/*
 * Builds a timed event from four values, leaving all other fields at their defaults.
 */
#include "adapters/calendar.hpp"

namespace adapters::calendar {

CalendarEvent CalendarEvent::timed(std::string id, std::string title, domain::time::Instant start,
                                   domain::time::Instant end) {
  CalendarEvent e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.starts_at = start;
  // Start 10:00 with end 09:00 gives a zero-length event at 10:00.
  e.ends_at = end > start ? end : start;
  return e;
}

}  // namespace adapters::calendar
