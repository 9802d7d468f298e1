// Reading one calendar connection for one window: the host app's bridge, the demo calendar,
// published iCalendar feeds and CalDAV accounts. Every failure becomes one sentence for people.
//
// Every call blocks the calling thread until the sources have answered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/calendar.hpp"
#include "adapters/mod.hpp"
#include "app.hpp"
#include "calendars.hpp"
#include "domain/time.hpp"

namespace adapters::calendar {

// The window a fetch reads: [start, end) in UTC, the agenda's first and last local date (the
// bridge asks by dates) and the user's zone (all-day dates, recurrences, the demo calendar's days).
struct FetchWindow {
  domain::time::Instant start;
  domain::time::Instant end;
  calendars::Date from;
  calendars::Date to;
  domain::time::Zone zone = domain::time::Zone::utc();
};

// The texts returned as they are rather than through a provider error.
inline constexpr std::string_view kNoBridge = "O Orlim Quorla não está ligado a este servidor.";
inline constexpr std::string_view kNoCredentials = "Faltam usuário e senha.";
inline constexpr std::string_view kNoAddress = "Falta o endereço do calendário.";

// Longest answers, in bytes.
inline constexpr std::size_t kBridgeLimit = 4'000'000;
inline constexpr std::size_t kFeedLimit = 8'000'000;
inline constexpr std::size_t kReportLimit = 12'000'000;

// Reads the connection of `owner_id` for the window. `now` is the one reading of the clock the
// demo calendar uses. Credentials are read under the connection lock, which is released before
// any request.
FetchOutcome fetch_connection(App& app, std::string_view owner_id, const calendars::Connection& connection,
                              domain::time::Instant now, const FetchWindow& window);

// A Google connection: its primary calendar's events of the window, at most 4 pages of 250,
// asked for until about 1000 events are in; a failure on any page drops the earlier pages.
FetchOutcome fetch_google(App& app, const calendars::Connection& connection, const FetchWindow& window);

// A Microsoft connection: its calendar view of the window in UTC, at most 5 pages of 250, asked
// for until about 1000 events are in. A next link is followed only under the Graph base; one that
// points anywhere else ends the paging and is never requested. A failure on any page drops the
// earlier pages.
FetchOutcome fetch_microsoft(App& app, const calendars::Connection& connection, const FetchWindow& window);

// The bridge's events address for the dates: "from" and "to" (YYYY-MM-DD) after any query the
// address has. Permanent "URL do calendário inválida." when the address does not parse.
ProviderResult<std::string> bridge_events_url(std::string_view base, calendars::Date from, calendars::Date to);

// The bridge's connect address: the events address with every trailing "/events" of its path
// removed and "/connect" added, its query kept. Permanent "URL do calendário inválida." when the
// address does not parse.
ProviderResult<std::string> bridge_connect_url(std::string_view base);

// The REPORT body that asks a CalDAV collection for the events of [start, end).
std::string calendar_query(domain::time::Instant start, domain::time::Instant end);

}  // namespace adapters::calendar
