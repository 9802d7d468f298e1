// The calendar reader's own rules, free of any desktop service: the request and its window of
// days, the permission names, the listing answer built from the store's plain values, and the
// answer's bytes.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar_store.hpp"
#include "json.hpp"

namespace calendar_tool {

namespace store = tools::platform::calendars;

enum class CalendarToolError { rejected };

// The largest request; one byte more is refused without reading further.
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kTodayEventLimit = 100;
inline constexpr std::size_t kRangeEventLimit = 500;

struct CalendarCommand {
  std::string action;
  std::optional<std::string> date;
  std::optional<std::string> timeZone;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// The listed instants: [start, end).
struct CalendarTodayWindow {
  store::Instant start = 0;
  store::Instant end = 0;
  std::string date;      // "yyyy-MM-dd", the window's first day
  std::string timeZone;  // the IANA name of the zone the days were counted in
};

// The zone days are counted in, with its IANA name.
struct Zone {
  cctz::time_zone zone;
  std::string identifier;
};

// The system's zone, when the time library can load it and it has an IANA name: the name the
// library was given, or the zone file that the system's local time links to. Nothing for a
// zone the library cannot load (it would count in UTC) or a zone file with no name.
std::optional<Zone> systemZone();

// The zone of an IANA name; nothing for any other text.
std::optional<Zone> zoneNamed(const std::string& name);

std::expected<CalendarTodayWindow, CalendarToolError> calendarTodayWindow(std::chrono::system_clock::time_point now,
                                                                          const Zone& zone);
std::expected<CalendarTodayWindow, CalendarToolError> calendarRangeWindow(const std::string& from,
                                                                          const std::string& to, const Zone& zone);
std::expected<CalendarCommand, CalendarToolError> calendarCommand(std::string_view bytes,
                                                                  const CalendarTodayWindow& today);

// The calendar permission as the platform reports it.
enum class AuthorizationStatus { notDetermined, restricted, denied, fullAccess, writeOnly, unknown };
std::string calendarAuthorization(AuthorizationStatus status);

nlohmann::json rejection();
nlohmann::json permissionFailure();

// The answer's bytes without the line feed: sorted keys, "/" as is; the fixed fallback when the
// answer cannot be serialised.
std::string calendarAnswerText(const nlohmann::json& answer);
// Writes the answer and then its line feed to standard output.
void emitCalendar(const nlohmann::json& answer);

// Without control and format characters, cut to `limit` user-perceived characters.
std::string calendarText(std::string_view text, std::size_t limit);

std::string calendarProvider(store::SourceType type, std::string_view title);

// The participant record; nothing for a participant without a display name.
std::optional<nlohmann::json> participant(const store::Participant& p);

// The https links of a text, in order, trailing punctuation dropped.
std::vector<std::string> findLinks(std::string_view text);

// The accepted form of one candidate link, or nothing.
std::optional<std::string> calendarMeetingURL(std::string_view candidate);

// The event's own link when accepted, else the first accepted link of its notes and location.
std::optional<std::string> calendarMeetingLink(const store::Event& event);

// "1741093200.0": seconds since 1970 as the shortest text of a double, always with a fraction.
std::string secondsText(store::Instant instant);
// "2025-03-04T13:00:00Z".
std::string internetTime(store::Instant instant);

// The listing answer for the window: the calendars' accounts and at most `limit` events.
nlohmann::json calendarToday(const std::vector<store::Calendar>& calendars, const std::vector<store::Event>& events,
                             const CalendarTodayWindow& window, std::size_t limit);

}  // namespace calendar_tool
