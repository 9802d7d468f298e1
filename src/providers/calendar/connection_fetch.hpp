// Reading one calendar source for one window, given what it needs to be asked (its address,
// credentials or bearer token): the host app's bridge, the demo calendar, published iCalendar
// feeds, CalDAV accounts, Google Calendar and Microsoft Graph. Every failure becomes a problem of
// a kind, with its sentence for people (CalendarProblem). The connection's stored credentials and
// tokens are read by the calendars module (calendars::fetch_connection).
//
// Every call waits until the sources have answered, as the HTTP client waits (http.hpp).
#pragma once

#include <cctz/civil_time.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/ical.hpp"
#include "domain/time.hpp"
#include "outbound/guarded_fetch.hpp"
#include "outbound/outbound.hpp"
#include "outbound/provider_error.hpp"
#include "providers/calendar/events.hpp"
#include "providers/outbound_names.hpp"

namespace providers::calendar {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::Credentials;
using outbound::FetchSettings;
using outbound::Outbound;
using outbound::safe_fetch;

// The guarded fetch settings of the server's calendar settings, on the outbound part's client and
// resolver (bounded to 5 s).
FetchSettings fetch_settings(const CalendarSettings& settings, const Outbound& outbound);

// The check of a feed before its connection is added: GET through the guarded fetch (at most
// 8,000,000 bytes); passes for a 200 answer whose text holds "BEGIN:VCALENDAR". Otherwise the
// failure for people: not iCalendar (permanent), 401/403 and 404/410 (with the status), any other
// status "O servidor do calendário recusou a chamada." with it; a fetch failure unchanged.
ProviderResult<void> check_feed(const FetchSettings& settings, std::string_view address);

// The window a fetch reads: [start, end) in UTC, the agenda's first and last local date (the
// bridge asks by dates) and the user's zone (all-day dates, recurrences, the demo calendar's days).
struct FetchWindow {
  domain::time::Instant start;
  domain::time::Instant end;
  cctz::civil_day from;
  cctz::civil_day to;
  domain::time::Zone zone = domain::time::Zone::utc();
};

// The meeting link of one event's texts (domain::ical::meeting_link), the search's work taken
// from the read's budget; the refusal kTooMuchWork when the budget cannot pay for it.
ProviderResult<std::optional<std::string>> charged_meeting_link(std::initializer_list<std::string_view> texts,
                                                                domain::ical::WorkBudget& budget);

// Takes the memory an event holds beyond itself (its texts and its attendees) from the read's
// budget; false when the budget cannot pay for it. The event itself is held in the room of its
// list, which is taken as the list grows (domain::ical::room_for).
bool keep_event(const CalendarEvent& e, domain::ical::WorkBudget& budget);

// Moves the events of `from`, whose room was taken from the read's budget, to the end of `to`: the
// room `to` grows into is taken from the budget and the room of `from` given back. False, moving
// nothing, when the budget cannot pay for the room.
bool move_events(std::vector<CalendarEvent>& from, std::vector<CalendarEvent>& to, domain::ical::WorkBudget& budget);

// Where the work of reading an answer runs: parsing its XML, JSON and iCalendar text and expanding
// its recurrences, which hold a processor for as long as the text asks (up to a read's budget). Given
// that work, runs it and returns nothing once it has run; or drops it and says why, and the read
// ends with a problem of that kind: Stopped when the page that asked has gone (a read the server
// ended), Busy when its turn did not come within the page's time, or found no room. The agenda
// runs it on the reading lane in the owner's turn (lanes.hpp); left empty, it runs on the calling
// thread.
using ReadWork = std::function<std::optional<CalendarProblem::Kind>(const std::function<void()>& work)>;

// Runs `parse`, the reading of one answer, where `read_work` runs it, and gives what it gave; the
// problem `read_work` names when the reading was dropped before it ran.
template <class Parse>
std::expected<std::invoke_result_t<Parse&>, CalendarProblem> read_page(const ReadWork& read_work, Parse&& parse) {
  std::optional<std::invoke_result_t<Parse&>> out;
  const std::function<void()> work = [&] { out.emplace(parse()); };
  if (!read_work) work();
  else if (const std::optional<CalendarProblem::Kind> missed = read_work(work))
    return std::unexpected(CalendarProblem::of(*missed));
  return std::move(*out);
}

// Longest answers, in bytes.
inline constexpr std::size_t kBridgeLimit = 4'000'000;
inline constexpr std::size_t kFeedLimit = 8'000'000;
inline constexpr std::size_t kReportLimit = 12'000'000;

// The host app's bridge: its events of the window's dates. kNoBridge without a bridge address.
FetchOutcome fetch_bridge(const std::optional<Bridge>& bridge, const FetchWindow& window);

// The demo calendar's events that overlap the window; `now` is the one reading of the clock it uses.
FetchOutcome fetch_demo(domain::time::Instant now, const FetchWindow& window);

// A published iCalendar feed at the address (as typed), through the guarded fetch; its events are
// named after `calendar`. Its answer is read by `read_work`.
FetchOutcome fetch_feed(const FetchSettings& settings, std::string_view address, std::string_view calendar,
                        const FetchWindow& window, const ReadWork& read_work = {});

// The events of a feed's answer (its body as fetched) named after `calendar`, read on `budget`:
// the refusal kTooMuchWork when they would cost more than it holds, and a failure when the body
// is no iCalendar text.
FetchOutcome read_feed(std::string_view body, std::string_view calendar, const FetchWindow& window,
                       domain::ical::WorkBudget& budget);

// The events of a CalDAV collection's REPORT answer (its multistatus body as fetched) named after
// the collection, read on `budget`: the refusal kTooMuchWork when reading it would take more than
// the budget holds, and a failure when the body is no XML tree.
FetchOutcome read_report(std::string_view body, const Collection& collection, const FetchWindow& window,
                         domain::ical::WorkBudget& budget);

// The events of the window in every collection of a CalDAV account, through the guarded fetch,
// one after the other, each answer read by `read_work`. The account has one read's budget,
// shared out as the collections are read: each may do what is left of it divided among itself and
// the collections after it, so at least an equal share, and more when the ones before it left
// some. Collections that fail, for passing their share (refused for their work) as for any other
// cause, are reported together, each problem naming its collection; when others gave events,
// those stand and the failures are the outcome's problem.
FetchOutcome fetch_caldav(const FetchSettings& settings, const Credentials& credentials,
                          const std::vector<Collection>& collections, const FetchWindow& window,
                          const ReadWork& read_work = {});

// A Google connection with its bearer token: its primary calendar's events of the window, at most
// 4 pages of 250, asked for until about 1000 events are in; a failure on any page drops the
// earlier pages. Its pages share one read's budget, and each is read by `read_work`.
FetchOutcome fetch_google(const GoogleCalendar& google, std::string_view token, const FetchWindow& window,
                          const ReadWork& read_work = {});

// A Microsoft connection with its bearer token: its calendar view of the window in UTC, at most 5
// pages of 250, asked for until about 1000 events are in. A next link is followed only under the
// Graph base; one that points anywhere else ends the paging and is never requested. A failure on
// any page drops the earlier pages. Its pages share one read's budget, and each is read by
// `read_work`.
FetchOutcome fetch_microsoft(const MicrosoftCalendar& graph, std::string_view token, const FetchWindow& window,
                             const ReadWork& read_work = {});

// The bridge's events address for the dates: "from" and "to" (YYYY-MM-DD) after any query the
// address has. Permanent "URL do calendário inválida." when the address does not parse.
ProviderResult<std::string> bridge_events_url(std::string_view base, cctz::civil_day from, cctz::civil_day to);

// The bridge's connect address: the events address with every trailing "/events" of its path
// removed and "/connect" added, its query kept. Permanent "URL do calendário inválida." when the
// address does not parse.
ProviderResult<std::string> bridge_connect_url(std::string_view base);

// The REPORT body that asks a CalDAV collection for the events of [start, end).
std::string calendar_query(domain::time::Instant start, domain::time::Instant end);

}  // namespace providers::calendar
