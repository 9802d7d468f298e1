/*
 * Turns what calendar sources send into plain events and gives failed reads their sentences. A
 * body is first checked against one of the record tables, and only then are its fields copied into
 * owned structures. A bridge answer goes on through parse_bridge, which makes each item an event
 * and charges what it keeps to the work budget of the read, so an answer too costly to read is
 * refused whole. Failures become CalendarProblem values, and the FetchProblem that gathers them is
 * questioned by kind, not by text. The demo calendar is built from a constant table and the
 * caller's clock reading.
 */
#include "providers/calendar/events.hpp"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "domain/text.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "providers/calendar/provider_pages.hpp"
#include "providers/calendar/records.hpp"

using base::Halt;

namespace providers::calendar {

namespace {

using domain::text::first_chars;
using records::Field;
using records::Presence;
using records::Record;
using records::Type;

// Between the problems of the calendars of one read.
constexpr std::string_view kProblemSeparator = " · ";

// ---- records of the token answer and the webhook body ----

const Record kTokenBody{{
    {"access_token", Type::Text, Presence::Required},
    {"refresh_token", Type::Text, Presence::AbsentByDefault},
    {"expires_in", Type::Integer, Presence::AbsentByDefault},
}};

// Stands before kHook because kHook takes its address; the same order holds for the bridge records
// below.
const Record kHookEvent{{
    {"id", Type::Text, Presence::Required},
    {"title", Type::Text, Presence::Required},
    {"starts_at", Type::Text, Presence::Required},
    {"ends_at", Type::Text, Presence::Required},
}};

// Every field is Required, so Hook::read takes each text without asking whether it is there.
const Record kHook{{
    {"event_id", Type::Text, Presence::Required},
    {"owner_id", Type::Text, Presence::Required},
    {"provider", Type::Text, Presence::Required},
    {"event", Type::Record, Presence::Required, &kHookEvent},
}};

// ---- records of the bridge answer ----

const Record kBridgePerson{{
    {"name", Type::Text, Presence::Required},
    {"email", Type::Text, Presence::AbsentByDefault},
}};

const Record kBridgeSource{{
    {"title", Type::Text, Presence::Required},
}};

// The presence given here decides how bridge_event reads a field: AbsentByDefault texts through
// opt_text(), the Defaulted flag and list directly. Change the two together.
const Record kBridgeItem{{
    {"id", Type::Text, Presence::Required},
    {"title", Type::Text, Presence::Required},
    {"starts_at", Type::Text, Presence::Required},
    {"ends_at", Type::Text, Presence::Required},
    {"all_day", Type::Flag, Presence::Defaulted},
    {"timezone", Type::Text, Presence::AbsentByDefault},
    {"calendar", Type::Text, Presence::AbsentByDefault},
    {"location", Type::Text, Presence::AbsentByDefault},
    {"join_url", Type::Text, Presence::AbsentByDefault},
    {"attendees", Type::List, Presence::Defaulted, &kBridgePerson, Type::Record},
}};

const Record kBridgeList{{
    {"events", Type::List, Presence::Required, &kBridgeItem, Type::Record},
    {"sources", Type::List, Presence::Defaulted, &kBridgeSource, Type::Record},
}};

constexpr std::string_view kBridgeUnreadable = "O calendário do Mac devolveu um formato inesperado.";
// Counts the items looked at, not the events kept: of 600 items whose first 500 hold 3 unreadable
// starts, 497 events come out and the last 100 items are never read.
constexpr std::size_t kBridgeMaxEvents = 500;
constexpr std::size_t kBridgeMaxAttendees = 50;
constexpr std::size_t kBridgeMaxSources = 30;
constexpr std::size_t kMaxIdChars = 200;
constexpr std::size_t kMaxLocationChars = 1000;
constexpr std::size_t kMaxSourceTitleChars = 80;

// A bridge instant: RFC 3339 with seconds and an offset, "T", "t" or a space between date and time.
std::optional<domain::time::Instant> bridge_instant(std::string_view text) {
  return domain::time::parse_rfc3339(text, domain::time::DateTimeSeparator::TOrSpace);
}

// The event of one bridge item; nothing when its start does not read.
// The event of one bridge item, or nothing when its start does not read; the refusal
// kTooMuchWork when the budget cannot pay for the search of its meeting link or its memory.
ProviderResult<std::optional<CalendarEvent>> bridge_event(const records::Value& item,
                                                          domain::ical::WorkBudget& budget) {
  auto start = bridge_instant(item["starts_at"].text());
  // An unreadable start costs only this item, and is tested before anything is taken from the
  // budget.
  if (!start) return std::nullopt;
  // An end that does not read becomes the start, which gives an event of no length instead of
  // losing it.
  auto end = bridge_instant(item["ends_at"].text()).value_or(*start);

  auto join_url = item["join_url"].opt_text();
  auto location = item["location"].opt_text();
  CalendarEvent e =
      CalendarEvent::timed(first_chars(item["id"].text(), kMaxIdChars), item["title"].text(), *start, end);
  // The search gets the whole location, before the cut to kMaxLocationChars below, so a link that
  // stands after the cut is still found.
  auto link = charged_meeting_link({join_url.value_or(""), location.value_or("")}, budget);
  if (!link) return std::unexpected(link.error());
  e.meeting_link = std::move(*link);
  e.location = first_chars(location.value_or(""), kMaxLocationChars);
  e.calendar = first_chars(item["calendar"].opt_text().value_or(""), max_calendar_name);
  e.time_zone = item["timezone"].opt_text();
  e.all_day = item["all_day"].flag();
  const auto& people = item["attendees"].items();
  for (std::size_t i = 0; i < people.size() && i < kBridgeMaxAttendees; ++i)
    e.attendees.push_back(EventAttendee{people[i]["name"].text(), people[i]["email"].opt_text()});
  // Comes last because it charges for the texts and attendees the event holds; anything added
  // after this call would go unpaid.
  if (!keep_event(e, budget)) return std::unexpected(ProviderError::invalid(kTooMuchWork));
  return e;
}

// ---- the demo calendar ----

struct DemoPerson {
  std::string_view name;
  std::string_view email;
};

constexpr DemoPerson kInvestorContact{"Marina Duarte", "marina@horizontecapital.example"};
constexpr DemoPerson kCustomerContact{"Joana Ribeiro", "joana@padariaestrela.example"};
constexpr DemoPerson kColleagueA{"Lucas Prado", "lucas@time-tallyroom.example"};
constexpr DemoPerson kColleagueB{"Bianca Souza", "bianca@time-tallyroom.example"};

// One row of the demo table: the day counted from today, the local hour it starts and its length
// in minutes. An unused attendee place is null, and an empty link means the meeting has none.
struct DemoMeeting {
  int day_offset;
  int hour;
  int minutes;
  std::string_view id_prefix;
  std::string_view title;
  std::string_view description;
  std::array<const DemoPerson*, 2> attendees;
  std::string_view link;
};

// Rows stand by rising day_offset, and FakeCalendar::events keeps their order without sorting, so
// a new row has to go in its place by date.
const std::array<DemoMeeting, 3> kDemoMeetings{{
    {1,
     10,
     45,
     "fake-investor-",
     "Atualização com investidores — Horizonte Capital",
     "Métricas de outubro\nPreço do piloto\nPedidos de apresentação",
     {&kInvestorContact, &kColleagueA},
     "https://teams.microsoft.com/l/meetup-join/19%3ameeting_demonstracao%40thread.v2/0"},
    {2,
     15,
     30,
     "fake-product-",
     "Sincronização semanal de produto",
     "Beta\nPlano anual",
     {&kColleagueB, &kColleagueA},
     "https://meet.google.com/abc-mnop-xyz"},
    {4, 9, 60, "fake-customer-", "Entrevista de cliente — Padaria Estrela", "", {&kCustomerContact, nullptr}, ""},
}};

// A local wall time of the demo calendar as an instant: the earlier of a repeated time; a
// skipped one read as UTC.
domain::time::Instant demo_instant(const cctz::time_zone& zone, const cctz::civil_second& local) {
  auto found = zone.lookup(local);
  if (found.kind == cctz::time_zone::civil_lookup::SKIPPED) return cctz::convert(local, cctz::utc_time_zone());
  // For a time that occurs once, cctz gives the same instant as pre, trans and post, so pre serves
  // both the unique and the repeated case.
  return found.pre;
}

}  // namespace

CalendarEvent CalendarEvent::timed(std::string id, std::string title, domain::time::Instant start,
                                   domain::time::Instant end) {
  CalendarEvent e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.starts_at = start;
  // With a start at 10:00 and an end at 09:00 both become 10:00, so an event made here never has a
  // negative length.
  e.ends_at = end > start ? end : start;
  return e;
}

CalendarEvent CalendarEvent::from_occurrence(domain::ical::Occurrence occurrence, std::string_view calendar) {
  CalendarEvent e;
  e.meeting_link = std::move(occurrence.meeting_link);
  e.id = std::move(occurrence.id);
  e.title = std::move(occurrence.title);
  // The cut loses no meeting link, since the occurrence already carries the one found for it.
  e.description = first_chars(occurrence.description, max_description);
  for (auto& a : occurrence.attendees) e.attendees.push_back(EventAttendee{a.name.value_or(""), std::move(a.email)});
  e.location = std::move(occurrence.location);
  e.calendar = first_chars(calendar, max_calendar_name);
  e.time_zone = std::move(occurrence.time_zone);
  e.starts_at = occurrence.start;
  // Taken as the occurrence has it, without the raise to the start that timed does.
  e.ends_at = occurrence.end;
  e.all_day = occurrence.all_day;
  return e;
}

std::expected<TokenBody, std::string> TokenBody::read(std::string_view body) {
  auto v = records::read(body, kTokenBody);
  if (!v) return std::unexpected(std::move(v.error()));
  // The lifetime is passed on as sent, negative values included; nothing here holds it to a range.
  return TokenBody{(*v)["access_token"].text(), (*v)["refresh_token"].opt_text(), (*v)["expires_in"].opt_integer()};
}

std::expected<Hook, std::string> Hook::read(std::string_view body) {
  auto v = records::read(body, kHook);
  if (!v) return std::unexpected(std::move(v.error()));
  // A reference into the record read above, so it is good only while v lives; the Hook returned
  // owns its texts.
  const records::Value& e = (*v)["event"];
  return Hook{(*v)["event_id"].text(), (*v)["owner_id"].text(), (*v)["provider"].text(),
              Event{e["id"].text(), e["title"].text(), e["starts_at"].text(), e["ends_at"].text()}};
}

CalendarProblem CalendarProblem::of(Kind kind) {
  std::string_view text;
  // There is no default case, so a compiler that warns of unhandled enumerators points here when a
  // kind is added.
  switch (kind) {
    case Kind::Stopped: text = kServerStopping; break;
    case Kind::Busy: text = kServerBusy; break;
    case Kind::RefusedForWork: text = kTooMuchWork; break;
    case Kind::NoBridge: text = kNoBridge; break;
    case Kind::NoCredentials: text = kNoCredentials; break;
    case Kind::NoAddress: text = kNoAddress; break;
    case Kind::NotReadHere: text = kNotReadHere; break;
    case Kind::Provider:
    case Kind::Unopened: break;  // their text is the failure's
  }
  return CalendarProblem{kind, std::string(text), std::nullopt};
}

CalendarProblem CalendarProblem::of(const ProviderError& e) {
  // Only a halt that maps to Stopped or Busy changes the kind: a time-out, like no halt at all,
  // ends as Provider. The text is the error's own in every case, not the fixed sentence that the
  // overload above would give.
  const std::optional<Halt> halt = halt_of(e.local);
  return CalendarProblem{halt ? kind_of(*halt) : Kind::Provider, e.safe_message(), std::nullopt};
}

namespace {

// The sentences of the problems for which `take` holds, each after "{calendar}: " when it names
// one, joined.
template <class Take>
std::string joined(const std::vector<CalendarProblem>& problems, Take take) {
  std::string out;
  for (const CalendarProblem& p : problems) {
    if (!take(p)) continue;
    // Tests the text so far and not the position, so problems left out leave no stray separator:
    // with the first of three skipped, the result is the second, one separator and the third.
    if (!out.empty()) out += kProblemSeparator;
    if (p.calendar) out += fmt::format("{}: ", *p.calendar);
    out += p.text;
  }
  return out;
}

}  // namespace

std::string FetchProblem::sentence() const {
  return joined(problems, [](const CalendarProblem&) { return true; });
}

std::string FetchProblem::source_sentence() const {
  return joined(problems, [](const CalendarProblem& p) {
    return p.kind != CalendarProblem::Kind::Stopped && p.kind != CalendarProblem::Kind::Busy;
  });
}

bool FetchProblem::refused_for_work() const {
  // all_of is true for an empty list, hence the first test. One problem of another kind beside the
  // refusals makes the answer false.
  return !problems.empty() && std::ranges::all_of(problems, [](const CalendarProblem& p) {
    return p.kind == CalendarProblem::Kind::RefusedForWork;
  });
}

bool FetchProblem::ended_by_stop() const {
  // One stopped calendar is enough, whatever the others gave, where refused_for_work asks it of
  // all of them.
  return std::ranges::any_of(problems, [](const CalendarProblem& p) { return p.kind == Halt::stopped; });
}

bool FetchProblem::busy() const {
  return std::ranges::any_of(problems, [](const CalendarProblem& p) { return p.kind == Halt::busy_here; });
}

FetchOutcome failed(CalendarProblem problem) { return std::unexpected(FetchProblem{{std::move(problem)}}); }

FetchOutcome failed(const ProviderError& e) { return failed(CalendarProblem::of(e)); }

// The pointer leads into the outcome itself, so it must not be used after the outcome is changed
// or destroyed, nor be taken from a temporary that ends first.
const FetchProblem* problem_of(const FetchOutcome& outcome) {
  if (!outcome) return &outcome.error();
  return outcome->problem ? &*outcome->problem : nullptr;
}

ProviderResult<BridgeEvents> parse_bridge(std::string_view body, domain::ical::WorkBudget& budget) {
  return read_page(body, kBridgeList, budget, kBridgeUnreadable,
                   [&](const records::Value& list) -> ProviderResult<BridgeEvents> {
                     // Its lists grow on the read's budget, as its values and events are kept.
                     const auto too_much = [] { return std::unexpected(ProviderError::invalid(kTooMuchWork)); };
                     BridgeEvents out;
                     const auto& items = list["events"].items();
                     for (std::size_t i = 0; i < items.size() && i < kBridgeMaxEvents; ++i) {
                       auto e = bridge_event(items[i], budget);
                       // Two layers are told apart here: an error means the budget ran out and
                       // fails the whole answer, dropping the events already kept, while an empty
                       // optional only skips this item.
                       if (!e) return std::unexpected(e.error());
                       if (!*e) continue;
                       // Room is paid for before push_back, so the list does not grow on memory
                       // the budget has not granted.
                       if (!domain::ical::room_for(out.events, budget, 1, kBridgeMaxEvents)) return too_much();
                       out.events.push_back(std::move(**e));
                     }
                     // The first titles, neighbours repeated left out: none after them changes them.
                     for (const records::Value& source : list["sources"].items()) {
                       // This limit counts the titles kept, unlike the one on events, so repeated
                       // neighbours use up no place.
                       if (out.source_titles.size() == kBridgeMaxSources) break;
                       std::string title = first_chars(source["title"].text(), kMaxSourceTitleChars);
                       // Compared after the cut, so neighbours that differ only past 80 characters
                       // count as repeats. Only the last kept title is looked at: A, A, B, A gives
                       // A, B, A.
                       if (!out.source_titles.empty() && out.source_titles.back() == title) continue;
                       // The title is charged by its capacity while it still holds its text, so
                       // this has to come before the move below.
                       if (!domain::ical::room_for(out.source_titles, budget, 1, kBridgeMaxSources) ||
                           !budget.take_kept(domain::ical::kept_text(title.capacity())))
                         return too_much();
                       out.source_titles.push_back(std::move(title));
                     }
                     return out;
                   });
}

ProviderResult<BridgeEvents> parse_bridge(std::string_view body) {
  // A fresh budget for each call, so separate calls do not share a limit as the pages of one read
  // do.
  domain::ical::WorkBudget budget;
  return parse_bridge(body, budget);
}

std::vector<CalendarEvent> FakeCalendar::events(domain::time::Instant now, const domain::time::Zone& zone) {
  const cctz::time_zone& tz = zone.tz();
  // The day is the zone's, not UTC's: at 01:00 UTC on 1 March, a zone three hours behind is still
  // on the last day of February. Flooring keeps instants before 1970 in their own second, where
  // truncation would move them forward.
  auto today = cctz::civil_day(cctz::convert(std::chrono::floor<std::chrono::seconds>(now), tz));
  std::vector<CalendarEvent> out;
  for (const DemoMeeting& m : kDemoMeetings) {
    // Civil day arithmetic carries over month ends: 30 April plus 2 is 2 May.
    cctz::civil_day day = today + m.day_offset;
    auto start = demo_instant(tz, cctz::civil_second(day.year(), day.month(), day.day(), m.hour, 0, 0));
    // Uses the meeting's own date and not today's, so the id stays the same through one local day
    // and changes with the next.
    std::string id = fmt::format("{}{:04}-{:02}-{:02}", m.id_prefix, day.year(), day.month(), day.day());
    // The end is the start plus elapsed minutes, so the length holds even if the zone's clock
    // changes during the meeting.
    CalendarEvent e =
        CalendarEvent::timed(std::move(id), std::string(m.title), start, start + std::chrono::minutes(m.minutes));
    e.description = m.description;
    for (const DemoPerson* p : m.attendees)
      if (p != nullptr) e.attendees.push_back(EventAttendee{std::string(p->name), std::string(p->email)});
    e.calendar = "Demonstração";
    e.time_zone = zone.name();
    // Left unset for an empty link, so that readers see no link at all and not an empty one.
    if (!m.link.empty()) e.meeting_link = std::string(m.link);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace providers::calendar
