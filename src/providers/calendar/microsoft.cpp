// Microsoft Graph: the records of its answers, the events of a calendar-view page, and the fetch
// of a connection's calendar view.
#include <fmt/format.h>

#include "domain/ical.hpp"
#include "domain/text.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "providers/calendar/events.hpp"
#include "providers/calendar/provider_pages.hpp"
#include "providers/calendar/query.hpp"
#include "providers/calendar/records.hpp"

namespace providers::calendar {

namespace {

using domain::text::first_chars;
using records::Presence;
using records::Record;
using records::Type;

// Only the wall time is read. The request's Prefer header asks for UTC, so graph_event takes a
// timed value as UTC without looking at a zone name.
const Record kWhen{{
    {"dateTime", Type::Text, Presence::Required},
}};

const Record kPlace{{
    {"displayName", Type::Text, Presence::Optional},
}};

const Record kAddress{{
    {"name", Type::Text, Presence::Optional},
    {"address", Type::Text, Presence::Optional},
}};

const Record kAttendee{{
    {"emailAddress", Type::Record, Presence::Optional, &kAddress},
    {"type", Type::Text, Presence::AbsentByDefault},
}};

const Record kOnline{{
    {"joinUrl", Type::Text, Presence::Optional},
}};

// graph_event reads the text of "id" and of both "dateTime" fields with no test for absence, so
// these stay Required here. The fields it reads through opt_text or tests with absent() may be
// missing.
const Record kItem{{
    {"id", Type::Text, Presence::Required},
    {"subject", Type::Text, Presence::Optional},
    {"bodyPreview", Type::Text, Presence::Optional},
    {"start", Type::Record, Presence::Required, &kWhen},
    {"end", Type::Record, Presence::Required, &kWhen},
    {"isAllDay", Type::Flag, Presence::Defaulted},
    {"isCancelled", Type::Flag, Presence::Defaulted},
    {"location", Type::Record, Presence::Optional, &kPlace},
    {"attendees", Type::List, Presence::Defaulted, &kAttendee, Type::Record},
    {"onlineMeeting", Type::Record, Presence::Optional, &kOnline},
    {"onlineMeetingUrl", Type::Text, Presence::Optional},
}};

// "@odata.nextLink" holds a whole address rather than a token, and fetch_microsoft requests it as
// it stands.
const Record kPage{{
    {"value", Type::List, Presence::Defaulted, &kItem, Type::Record},
    {"@odata.nextLink", Type::Text, Presence::Optional},
}};

const Record kMe{{
    {"mail", Type::Text, Presence::Optional},
    {"userPrincipalName", Type::Text, Presence::Optional},
}};

constexpr std::string_view kUnreadable = "O Microsoft 365 devolveu um formato inesperado.";
constexpr std::size_t kMaxIdChars = 300;
constexpr std::size_t kMaxLocationChars = 1000;
constexpr std::size_t kMaxAttendees = 50;
// Graph is asked to write every time in UTC.
constexpr std::string_view kPreferUtc = "outlook.timezone=\"UTC\"";
// Graph returns just the fields named here, so this list has to match kItem: a field added there
// but not here would always arrive absent.
constexpr std::string_view kSelect =
    "id,subject,bodyPreview,start,end,isAllDay,isCancelled,location,attendees,onlineMeeting,onlineMeetingUrl";

// The wall time of a Graph "dateTime": the text before its first ".", without the "Z"s at its end.
std::optional<cctz::civil_second> graph_wall_time(std::string_view text) {
  // Without a "." find gives npos and the whole text is kept. "2024-05-01T09:30:00.0000000"
  // becomes "2024-05-01T09:30:00", the 19 characters read_wall_time insists on.
  text = text.substr(0, text.find('.'));
  while (text.ends_with('Z')) text.remove_suffix(1);
  return read_wall_time(text);
}

// A text field of an optional nested record; nothing when the record is absent.
std::optional<std::string> nested_text(const records::Value& record, std::string_view name) {
  if (record.absent()) return std::nullopt;
  return record[name].opt_text();
}

// The event of one item, or nothing when it is left out (its times do not read, or name a time
// beyond what an Instant holds); the refusal kTooMuchWork when the budget cannot pay for the search
// of its meeting link or the memory of the event.
ProviderResult<std::optional<CalendarEvent>> graph_event(const records::Value& item, const domain::time::Zone& zone,
                                                         domain::ical::WorkBudget& budget) {
  // A cancelled item is dropped before its times are looked at.
  if (item["isCancelled"].flag()) return std::nullopt;
  auto start_wall = graph_wall_time(item["start"]["dateTime"].text());
  auto end_wall = graph_wall_time(item["end"]["dateTime"].text());
  if (!start_wall || !end_wall) return std::nullopt;
  const bool all_day = item["isAllDay"].flag();
  // An all-day event keeps its calendar date and starts at midnight in the given zone. Read as
  // UTC, 2024-05-01T00:00:00 would fall at 21:00 on 30 April for a zone three hours behind;
  // local_midnight gives 03:00 UTC on 1 May instead.
  auto instant = [&](cctz::civil_second wall) {
    return all_day ? local_midnight(cctz::civil_day(wall), zone) : utc_instant(wall);
  };
  const auto start = instant(*start_wall);
  const auto end = instant(*end_wall);
  if (!start || !end) return std::nullopt;

  const std::string join_url = nested_text(item["onlineMeeting"], "joinUrl").value_or("");
  const std::string meeting_url = item["onlineMeetingUrl"].opt_text().value_or("");
  const std::string location = nested_text(item["location"], "displayName").value_or("");
  const std::string preview = item["bodyPreview"].opt_text().value_or("");

  // A subject that is absent, empty or all blanks gets the placeholder title; any other subject
  // keeps its own spacing, since the trimmed text serves only for the test.
  std::string title = item["subject"].opt_text().value_or("");
  if (domain::text::trim(title).empty()) title = "Sem título";
  CalendarEvent e = CalendarEvent::timed(first_chars(item["id"].text(), kMaxIdChars), std::move(title), *start, *end);
  e.all_day = all_day;
  // The search gets the full location and preview, before the cuts below, so a link lying past
  // those limits or across them is not lost. Fields that were absent take part as empty strings.
  auto link = charged_meeting_link({join_url, meeting_url, location, preview}, budget);
  if (!link) return std::unexpected(link.error());
  e.meeting_link = std::move(*link);
  e.description = first_chars(preview, max_description);
  e.location = first_chars(location, kMaxLocationChars);

  for (const records::Value& attendee : item["attendees"].items()) {
    // The limit counts attendees already kept, so resources and entries without an address record
    // use up none of the 50 places.
    if (e.attendees.size() == kMaxAttendees) break;
    if (attendee["type"].opt_text() == "resource") continue;
    const records::Value& address = attendee["emailAddress"];
    if (address.absent()) continue;
    auto name = address["name"].opt_text();
    auto email = address["address"].opt_text();
    // An empty name counts as no name. A name alone is kept without an email, an email alone also
    // serves as the name, and an entry with neither is dropped.
    if (name && !name->empty()) {
      e.attendees.push_back(EventAttendee{*name, email});
    } else if (email) {
      e.attendees.push_back(EventAttendee{*email, email});
    }
  }
  // The budget is charged once the description, location and attendees are in place, so that the
  // whole event can be counted.
  if (!keep_event(e, budget)) return std::unexpected(ProviderError::invalid(kTooMuchWork));
  return e;
}

}  // namespace

// Two kinds of "no event" come back from graph_event: an error ends the whole page, while an empty
// optional skips that one item and the loop goes on.
ProviderResult<GraphPage> parse_graph_page(std::string_view body, const domain::time::Zone& zone,
                                           domain::ical::WorkBudget& budget) {
  return read_page(body, kPage, budget, kUnreadable, [&](const records::Value& page) -> ProviderResult<GraphPage> {
    GraphPage out;
    for (const records::Value& item : page["value"].items()) {
      auto e = graph_event(item, zone, budget);
      if (!e) return std::unexpected(e.error());
      if (!*e) continue;
      // The page's list grows on the read's budget, as its values and events are kept.
      if (!domain::ical::room_for(out.events, budget)) return std::unexpected(ProviderError::invalid(kTooMuchWork));
      out.events.push_back(std::move(**e));
    }
    out.next_link = page["@odata.nextLink"].opt_text();
    return out;
  });
}

// Reads one page on a fresh budget of its own. fetch_microsoft uses the other overload, so that
// its pages draw on a shared one.
ProviderResult<GraphPage> parse_graph_page(std::string_view body, const domain::time::Zone& zone) {
  domain::ical::WorkBudget budget;
  return parse_graph_page(body, zone, budget);
}

// Both fields are optional, so a body with neither still reads, and the caller has to handle a Me
// with no address at all.
std::expected<Me, std::string> Me::read(std::string_view body) {
  auto v = records::read(body, kMe);
  if (!v) return std::unexpected(std::move(v.error()));
  return Me{(*v)["mail"].opt_text(), (*v)["userPrincipalName"].opt_text()};
}

// Follows the pages one after another and gathers their events. A failure on any page fails the
// whole fetch and drops what earlier pages gave. Running out of requests is no failure: the events
// gathered so far are returned, even if Graph named a further page.
FetchOutcome fetch_microsoft(const MicrosoftCalendar& graph, std::string_view token, const FetchWindow& window,
                             const ReadWork& read_work) {
  constexpr std::size_t kPageLimit = 4'000'000;
  constexpr int kMostRequests = 5;
  constexpr std::size_t kEnoughEvents = 1000;

  // A view into graph.graph_base, used both to build the first address and to test the following
  // ones.
  const std::string_view base = without_trailing_slashes(graph.graph_base);
  auto first = with_query(fmt::format("{}/me/calendarView", base), {
                                                                       {"startDateTime", graph_time(window.start)},
                                                                       {"endDateTime", graph_time(window.end)},
                                                                       {"$top", "250"},
                                                                       {"$orderby", "start/dateTime"},
                                                                       {"$select", std::string(kSelect)},
                                                                   });
  if (!first) return failed(ProviderError::invalid("URL do calendário inválida."));

  ConnectionEvents out;
  // One read's budget for all its pages.
  domain::ical::WorkBudget budget;
  std::string address = std::move(*first);
  for (int request = 1; request <= kMostRequests; ++request) {
    auto page = bearer_get(graph.client, address, token, graph.timeout, kPageLimit,
                           {{"Prefer", std::string(kPreferUtc)}}, "O Microsoft 365");
    if (!page) return failed(page.error());
    // The result has two layers: the outer error comes from read_work, the inner one from
    // parse_graph_page. The outer must be tested first, as the inner exists only when it
    // succeeded.
    auto read = read_page(read_work, [&] { return parse_graph_page(*page, window.zone, budget); });
    if (!read) return failed(read.error());
    if (!*read) return failed(read->error());
    if (!move_events((*read)->events, out.events, budget)) return failed(ProviderError::invalid(kTooMuchWork));
    // The bearer token goes only to addresses under the configured Graph base.
    auto& next = (*read)->next_link;
    // The event limit is tested between pages, so the last page is kept whole: 900 events plus a
    // page of 250 gives 1150.
    if (!next || out.events.size() >= kEnoughEvents || !next->starts_with(base)) break;
    // The next link already carries its own query, so none of the first address's pairs are added
    // again. The Prefer header is not part of the address and goes out with each request.
    address = std::move(*next);
  }
  return out;
}

}  // namespace providers::calendar
