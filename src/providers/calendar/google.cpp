// Google Calendar: the records of its answers, the events of a page, and the fetch of a
// connection's primary calendar.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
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

const Record kWhen{{
    {"dateTime", Type::Text, Presence::Optional},
    {"date", Type::Text, Presence::Optional},
    {"timeZone", Type::Text, Presence::Optional},
}};

const Record kEntryPoint{{
    {"uri", Type::Text, Presence::Optional},
}};

const Record kConference{{
    {"entryPoints", Type::List, Presence::Defaulted, &kEntryPoint, Type::Record},
}};

const Record kPerson{{
    {"email", Type::Text, Presence::Optional},
    {"displayName", Type::Text, Presence::Optional},
    {"resource", Type::Flag, Presence::Defaulted},
}};

const Record kItem{{
    {"id", Type::Text, Presence::Required},
    {"summary", Type::Text, Presence::AbsentByDefault},
    {"description", Type::Text, Presence::AbsentByDefault},
    {"location", Type::Text, Presence::AbsentByDefault},
    {"status", Type::Text, Presence::AbsentByDefault},
    {"hangoutLink", Type::Text, Presence::AbsentByDefault},
    {"conferenceData", Type::Record, Presence::AbsentByDefault, &kConference},
    {"start", Type::Record, Presence::Optional, &kWhen},
    {"end", Type::Record, Presence::Optional, &kWhen},
    {"attendees", Type::List, Presence::Defaulted, &kPerson, Type::Record},
}};

const Record kPage{{
    {"items", Type::List, Presence::Defaulted, &kItem, Type::Record},
    {"nextPageToken", Type::Text, Presence::AbsentByDefault},
}};

const Record kPrimary{{
    {"id", Type::Text, Presence::Required},
}};

constexpr std::string_view kUnreadable = "O Google Calendar devolveu um formato inesperado.";
constexpr std::size_t kMaxIdChars = 200;
constexpr std::size_t kMaxLocationChars = 1000;
constexpr std::size_t kMaxAttendees = 50;

// The instant of a start or end: its "dateTime" when present (RFC 3339 with an offset), else the
// local midnight of its "date" in the zone (all-day). Nothing when the one consulted does not read,
// or names a time beyond what an Instant holds (a date in 2608 is no date, never one of 2024).
struct When {
  domain::time::Instant at;
  bool all_day = false;
};
std::optional<When> read_when(const records::Value& when, const domain::time::Zone& zone) {
  if (auto text = when["dateTime"].opt_text()) {
    auto at = domain::time::parse_rfc3339(*text);
    if (!at) return std::nullopt;
    return When{*at, false};
  }
  auto date = when["date"].opt_text();
  if (!date) return std::nullopt;
  auto day = read_date(*date);
  if (!day) return std::nullopt;
  auto at = local_midnight(*day, zone);
  if (!at) return std::nullopt;
  return When{*at, true};
}

// The event of one item, or nothing when it is left out; the refusal kTooMuchWork when the budget
// cannot pay for the search of its meeting link or the memory of the event.
ProviderResult<std::optional<CalendarEvent>> google_event(const records::Value& item, const domain::time::Zone& zone,
                                                          domain::ical::WorkBudget& budget) {
  if (item["status"].opt_text() == "cancelled") return std::nullopt;
  if (item["start"].absent()) return std::nullopt;
  auto start = read_when(item["start"], zone);
  if (!start) return std::nullopt;
  domain::time::Instant end = start->at;
  if (!item["end"].absent())
    if (auto e = read_when(item["end"], zone)) end = e->at;

  std::string conference;
  const records::Value& data = item["conferenceData"];
  // The entry points are looked at where they are: a copy of them would hold the page's values
  // twice.
  if (!data.absent())
    for (const records::Value& entry : data["entryPoints"].items()) {
      const records::Value& uri = entry["uri"];
      if (!uri.absent() && uri.text().starts_with("https://")) {
        conference = uri.text();
        break;
      }
    }
  const std::string hangout = item["hangoutLink"].opt_text().value_or("");
  const std::string location = item["location"].opt_text().value_or("");
  const std::string description = item["description"].opt_text().value_or("");

  CalendarEvent e = CalendarEvent::timed(first_chars(item["id"].text(), kMaxIdChars),
                                         item["summary"].opt_text().value_or("Sem título"), start->at, end);
  e.all_day = start->all_day;
  auto link = charged_meeting_link({hangout, conference, location, description}, budget);
  if (!link) return std::unexpected(link.error());
  e.meeting_link = std::move(*link);
  e.description = first_chars(description, max_description);
  e.location = first_chars(location, kMaxLocationChars);
  e.time_zone = item["start"]["timeZone"].opt_text();

  std::size_t taken = 0;
  for (const records::Value& person : item["attendees"].items()) {
    if (person["resource"].flag()) continue;
    if (taken++ == kMaxAttendees) break;
    auto email = person["email"].opt_text();
    auto name = person["displayName"].opt_text();
    if (!name && !email) continue;
    e.attendees.push_back(EventAttendee{name ? *name : *email, email});
  }
  if (!keep_event(e, budget)) return std::unexpected(ProviderError::invalid(kTooMuchWork));
  return e;
}

}  // namespace

ProviderResult<GooglePage> parse_google_page(std::string_view body, const domain::time::Zone& zone,
                                             domain::ical::WorkBudget& budget) {
  return read_page(body, kPage, budget, kUnreadable, [&](const records::Value& page) -> ProviderResult<GooglePage> {
    GooglePage out;
    for (const records::Value& item : page["items"].items()) {
      auto e = google_event(item, zone, budget);
      if (!e) return std::unexpected(e.error());
      if (!*e) continue;
      // The page's list grows on the read's budget, as its values and events are kept.
      if (!domain::ical::room_for(out.events, budget)) return std::unexpected(ProviderError::invalid(kTooMuchWork));
      out.events.push_back(std::move(**e));
    }
    out.next_page_token = page["nextPageToken"].opt_text();
    return out;
  });
}

ProviderResult<GooglePage> parse_google_page(std::string_view body, const domain::time::Zone& zone) {
  domain::ical::WorkBudget budget;
  return parse_google_page(body, zone, budget);
}

std::expected<Primary, std::string> Primary::read(std::string_view body) {
  auto v = records::read(body, kPrimary);
  if (!v) return std::unexpected(std::move(v.error()));
  return Primary{(*v)["id"].text()};
}

FetchOutcome fetch_google(const GoogleCalendar& google, std::string_view token, const FetchWindow& window,
                          const ReadWork& read_work) {
  constexpr std::size_t kPageLimit = 2'000'000;
  constexpr int kMostRequests = 4;
  constexpr std::size_t kEnoughEvents = 1000;

  const std::string base = fmt::format("{}/calendars/primary/events", without_trailing_slashes(google.api_base));
  const FormPairs window_pairs{
      {"timeMin", google_time(window.start)},
      {"timeMax", google_time(window.end)},
      {"singleEvents", "true"},
      {"orderBy", "startTime"},
      {"maxResults", "250"},
  };

  ConnectionEvents out;
  // One read's budget for all its pages.
  domain::ical::WorkBudget budget;
  std::optional<std::string> page_token;
  for (int request = 1; request <= kMostRequests; ++request) {
    FormPairs pairs = window_pairs;
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    auto url = with_query(base, pairs);
    if (!url) return failed(ProviderError::invalid("URL do calendário inválida."));
    auto page = bearer_get(google.client, *url, token, google.timeout, kPageLimit, {}, "O Google Calendar");
    if (!page) return failed(page.error());
    auto read = read_page(read_work, [&] { return parse_google_page(*page, window.zone, budget); });
    if (!read) return failed(read.error());
    if (!*read) return failed(read->error());
    if (!move_events((*read)->events, out.events, budget)) return failed(ProviderError::invalid(kTooMuchWork));
    // An empty token names no page: asking with it would read the first page again.
    auto& next = (*read)->next_page_token;
    if (!next || next->empty() || out.events.size() >= kEnoughEvents) break;
    page_token = std::move(next);
  }
  return out;
}

}  // namespace providers::calendar
