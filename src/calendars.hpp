// The agenda: what a person has between two local dates, from their calendars and their own
// meeting notes.
#pragma once

#include <cctz/civil_time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/calendar.hpp"
#include "meeting.hpp"
#include "auth.hpp"
#include "domain/time.hpp"
#include "error.hpp"

struct App;

namespace calendars {

using Date = cctz::civil_day;

// One agenda item.
struct Shown {
  std::string key;                        // "{connection id}~{event id}", or "notes~{meeting id}"
  std::string calendar;                   // the label of its calendar; "Suas notas" for own notes
  std::string provider;                   // what imported meetings store as calendar_provider; "manual"
  adapters::calendar::CalendarEvent event;
  std::optional<std::string> meeting_id;  // the meeting note made from it (own notes: itself)
  std::uint8_t color = 0;                 // 0..9; 8 for own notes
};

// The agenda of a window.
struct Agenda {
  std::vector<Shown> shown;                                   // all-day first, then by start, then title
  std::vector<std::pair<std::string, std::string>> problems;  // (calendar label, message) per failed fetch
  std::vector<std::string> source_titles;                     // calendars the sources reported
};

// The UTC interval [start of `first`, start of the day after `last`) in the zone. A local
// midnight that the zone skips starts the day an hour later.
std::pair<domain::time::Instant, domain::time::Instant> window(const domain::time::Zone& zone, Date first, Date last);

// The session owner's agenda from `from` to `to` (both included, at most 62 days apart, else
// Invalid "Escolha um período de até 62 dias."): the owner's own manual meetings of the window,
// in the session's zone, sorted. Takes the connection lock.
Result<Agenda> agenda(App& app, const Session& session, Date from, Date to);

}  // namespace calendars
