#include "providers/calendar/connection_fetch.hpp"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>

#include "domain/ical.hpp"
#include "domain/summary.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"
#include "outbound/guarded_fetch.hpp"
#include "outbound/http.hpp"
#include "outbound/outbound.hpp"
#include "providers/calendar/caldav.hpp"

namespace providers::calendar {

namespace {

constexpr std::string_view kBadAddress = "URL do calendário inválida.";
constexpr std::string_view kNotIcs = "Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal.";
constexpr std::string_view kFeedDenied = "O link recusou o acesso. Ele pode ter sido redefinido; copie o link de novo.";
constexpr std::string_view kFeedGone = "O link não existe mais. Copie o link de novo no seu calendário.";
constexpr std::string_view kDavBadXml = "O servidor CalDAV devolveu XML inválido.";
constexpr std::string_view kDavDenied = "Usuário ou senha recusados. Use uma senha de app, não a senha da conta.";
// A collection stops giving events once it has given more than this many.
constexpr std::size_t kCollectionEvents = 1999;

// "{who} recusou a chamada." with the status.
ProviderError refused_by(std::string_view who, std::uint16_t status) {
  return ProviderError{fmt::format("{} recusou a chamada.", who), status, ProviderErrorKind::HttpStatus};
}

// What a step of a read gave, or the problem that ended it.
template <class T>
using Read = std::expected<T, CalendarProblem>;

// A step's failure for a source's failure.
std::unexpected<CalendarProblem> problem(const ProviderError& e) { return std::unexpected(CalendarProblem::of(e)); }

// A step's failure for a problem of a kind with a sentence of its own.
std::unexpected<CalendarProblem> problem(CalendarProblem::Kind kind) {
  return std::unexpected(CalendarProblem::of(kind));
}

// Moves the texts of the calendar-data elements under `node` into `out`, in document order, the
// list growing on the read's budget; false when the budget cannot pay for its room. As Node::all
// finds them, a match is not looked into.
bool take_calendar_data(Node& node, std::vector<std::string>& out, domain::ical::WorkBudget& budget) {
  for (Node& child : node.children) {
    if (child.name != "calendar-data") {
      if (!take_calendar_data(child, out, budget)) return false;
    } else {
      if (!domain::ical::room_for(out, budget)) return false;
      out.push_back(std::move(child.text));
    }
  }
  return true;
}

// Runs the work of reading an answer where the caller of the fetch wants it, which may drop it:
// then the kind of the problem the read ends with.
std::optional<CalendarProblem::Kind> run_reading(const ReadWork& read_work, const std::function<void()>& work) {
  if (read_work) return read_work(work);
  work();
  return std::nullopt;
}

// The events of one iCalendar text, named after the calendar they were read from, appended to
// `out`, which grows on the read's budget; a text that would pass what is left of the read's work
// budget, or whose events its memory cannot hold, is refused for its work (its work stays spent).
Read<void> append_occurrences(std::vector<CalendarEvent>& out, std::string_view ics, std::string_view calendar,
                              const FetchWindow& window, domain::ical::WorkBudget& budget) {
  const std::int64_t before = budget.memory_left;
  std::optional<std::vector<domain::ical::Occurrence>> found =
      domain::ical::occurrences(ics, window.zone.tz(), window.start, window.end, budget);
  if (!found) return problem(CalendarProblem::Kind::RefusedForWork);
  // What the occurrences hold goes back once they have been made into events, which keep their own.
  const std::int64_t held = before - budget.memory_left;
  bool kept = domain::ical::room_for(out, budget, found->size());
  for (auto it = found->begin(); kept && it != found->end(); ++it) {
    out.push_back(CalendarEvent::from_occurrence(std::move(*it), calendar));
    kept = keep_event(out.back(), budget);
  }
  found.reset();
  budget.give_back(held);
  if (!kept) return problem(CalendarProblem::Kind::RefusedForWork);
  return {};
}

// The events of a CalDAV collection's multistatus answer, or why it gave none; the answer and its
// texts are read on the collection's budget.
Read<std::vector<CalendarEvent>> read_multistatus(std::string_view body, const Collection& collection,
                                                  const FetchWindow& window, domain::ical::WorkBudget& budget) {
  std::vector<std::string> texts;
  // The memory of the tree, given back once it has gone; its calendars' texts, once read.
  std::int64_t tree = budget.memory_left;
  {
    auto document = xml_tree(body, budget);
    tree -= budget.memory_left;
    if (!document) {
      budget.give_back(tree);
      if (document.error() == XmlFailure::OverBudget) return problem(CalendarProblem::Kind::RefusedForWork);
      return problem(ProviderError::invalid(kDavBadXml));
    }
    // The texts leave the tree, which goes before they are read.
    if (!take_calendar_data(*document, texts, budget)) {
      budget.give_back(tree + domain::ical::list_room(texts));
      return problem(CalendarProblem::Kind::RefusedForWork);
    }
  }
  // The tree has gone but for its texts, now in their list.
  const std::int64_t room = domain::ical::list_room(texts);
  std::int64_t held_texts = 0;
  for (const std::string& text : texts)
    held_texts += static_cast<std::int64_t>(domain::ical::kept_text(text.capacity()));
  budget.give_back(tree - held_texts);
  std::vector<CalendarEvent> events;
  Read<void> read;
  for (const std::string& text : texts) {
    read = append_occurrences(events, text, collection.name, window, budget);
    if (!read || events.size() > kCollectionEvents) break;
  }
  texts = {};
  budget.give_back(held_texts + room);
  if (!read) return std::unexpected(read.error());
  return events;
}

// The events of one CalDAV collection, or why it gave none. Its answer is read by `read_work` on
// the collection's own budget.
Read<std::vector<CalendarEvent>> read_collection(const FetchSettings& settings, const Collection& collection,
                                                 const Credentials& credentials, const std::string& query,
                                                 const FetchWindow& window, domain::ical::WorkBudget& budget,
                                                 const ReadWork& read_work) {
  auto answer = safe_fetch(settings, "REPORT", collection.url, credentials, std::string("1"), query, kReportLimit);
  if (!answer) return problem(answer.error());
  if (answer->status == 401 || answer->status == 403)
    return problem(ProviderError{std::string(kDavDenied), 401, ProviderErrorKind::HttpStatus});
  if (answer->status != 207) return problem(refused_by("O servidor CalDAV", answer->status));
  Read<std::vector<CalendarEvent>> events;
  if (const auto missed =
          run_reading(read_work, [&] { events = read_multistatus(answer->body, collection, window, budget); }))
    return problem(*missed);
  return events;
}

// The budget of the next collection of an account: the work the account's budget has left,
// divided among it and the `collections_left` - 1 after it, and all the memory it has left (what
// a collection keeps once read, its events, stays taken from the account's).
domain::ical::WorkBudget collection_budget(const domain::ical::WorkBudget& account, std::size_t collections_left) {
  return domain::ical::WorkBudget{account.left / static_cast<std::int64_t>(std::max<std::size_t>(collections_left, 1)),
                                  account.memory_left};
}

}  // namespace

FetchOutcome fetch_bridge(const std::optional<Bridge>& bridge, const FetchWindow& window) {
  if (!bridge || bridge->url.empty()) return failed(CalendarProblem::of(CalendarProblem::Kind::NoBridge));
  auto url = bridge_events_url(bridge->url, window.from, window.to);
  if (!url) return failed(url.error());

  HttpRequest request;
  request.url = std::move(*url);
  request.timeout = bridge->timeout;
  request.read_limit = kBridgeLimit;
  if (bridge->token) request.headers.emplace_back("Authorization", "Bearer " + *bridge->token);
  auto answer = bridge->client.send(request);
  if (!answer) return failed(normalize_http(answer.error()));
  if (answer->status < 200 || answer->status > 299) return failed(refused_by("O calendário do Mac", answer->status));
  auto body = read_limited(std::move(*answer), kBridgeLimit);
  if (!body) return failed(body.error());
  // The answer is read on a read's budget, as every provider's is.
  domain::ical::WorkBudget budget;
  auto read = parse_bridge(*body, budget);
  if (!read) return failed(read.error());
  return ConnectionEvents{std::move(read->events), std::move(read->source_titles), std::nullopt};
}

FetchOutcome fetch_demo(domain::time::Instant now, const FetchWindow& window) {
  ConnectionEvents out;
  for (CalendarEvent& e : FakeCalendar::events(now, window.zone))
    if (e.starts_at < window.end && e.ends_at > window.start) out.events.push_back(std::move(e));
  return out;
}

FetchOutcome fetch_feed(const FetchSettings& settings, std::string_view address, std::string_view calendar,
                        const FetchWindow& window, const ReadWork& read_work) {
  auto answer =
      safe_fetch(settings, "GET", normalize_address(address), std::nullopt, std::nullopt, std::nullopt, kFeedLimit);
  if (!answer) return failed(answer.error());
  switch (answer->status) {
    case 200: break;
    case 401:
    case 403: return failed(ProviderError{std::string(kFeedDenied), answer->status, ProviderErrorKind::HttpStatus});
    case 404:
    case 410: return failed(ProviderError{std::string(kFeedGone), answer->status, ProviderErrorKind::HttpStatus});
    default: return failed(refused_by("O servidor do calendário", answer->status));
  }
  FetchOutcome out;
  if (const auto missed = run_reading(read_work, [&] {
        domain::ical::WorkBudget budget;
        out = read_feed(answer->body, calendar, window, budget);
      }))
    return failed(CalendarProblem::of(*missed));
  return out;
}

FetchOutcome fetch_caldav(const FetchSettings& settings, const Credentials& credentials,
                          const std::vector<Collection>& collections, const FetchWindow& window,
                          const ReadWork& read_work) {
  const std::string query = calendar_query(window.start, window.end);

  ConnectionEvents out;
  FetchProblem problems;
  // One budget for the whole account, shared out among its calendars (collection_budget): a
  // calendar that passes its share is refused alone, and the others keep their events.
  domain::ical::WorkBudget account;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    const Collection& collection = collections[i];
    domain::ical::WorkBudget share = collection_budget(account, collections.size() - i);
    const std::int64_t granted = share.left;
    auto events = read_collection(settings, collection, credentials, query, window, share, read_work);
    account.left -= granted - share.left;
    // A calendar that failed keeps nothing; one that answered keeps its events, which join the
    // account's list on the account's memory, or are let go with what they held.
    if (events) {
      const std::int64_t held = account.memory_left - share.memory_left;
      account.memory_left = share.memory_left;
      if (!move_events(*events, out.events, account)) {
        account.give_back(held);
        events = problem(CalendarProblem::Kind::RefusedForWork);
      }
    }
    if (!events) {
      events.error().calendar = collection.name;
      problems.problems.push_back(std::move(events.error()));
    }
  }
  if (problems.problems.empty()) return out;
  if (out.events.empty()) return std::unexpected(std::move(problems));
  // Calendars that answered keep their events; the ones that did not are still reported.
  out.problem = std::move(problems);
  return out;
}

FetchOutcome read_feed(std::string_view body, std::string_view calendar, const FetchWindow& window,
                       domain::ical::WorkBudget& budget) {
  // A body of well-formed UTF-8 is read as it is, not copied; a copy with its invalid bytes
  // replaced is kept on the budget while it is read.
  std::string replaced;
  std::string_view text = body;
  if (!domain::text::is_valid_utf8(body)) {
    replaced = domain::text::valid_utf8(body);
    text = replaced;
  }
  const auto copy = static_cast<std::int64_t>(domain::ical::kept_text(replaced.capacity()));
  if (!budget.take_kept(static_cast<std::size_t>(copy)))
    return failed(CalendarProblem::of(CalendarProblem::Kind::RefusedForWork));
  ConnectionEvents out;
  Read<void> read;
  if (text.find("BEGIN:VCALENDAR") == std::string_view::npos) read = problem(ProviderError::invalid(kNotIcs));
  else read = append_occurrences(out.events, text, calendar, window, budget);
  budget.give_back(copy);
  if (!read) return failed(read.error());
  return out;
}

FetchOutcome read_report(std::string_view body, const Collection& collection, const FetchWindow& window,
                         domain::ical::WorkBudget& budget) {
  auto events = read_multistatus(body, collection, window, budget);
  if (!events) return failed(std::move(events.error()));
  return ConnectionEvents{std::move(*events), {}, std::nullopt};
}

ProviderResult<std::optional<std::string>> charged_meeting_link(std::initializer_list<std::string_view> texts,
                                                                domain::ical::WorkBudget& budget) {
  auto found = domain::ical::meeting_link(texts, budget);
  if (!found) return std::unexpected(ProviderError::invalid(kTooMuchWork));
  return std::move(*found);
}

bool keep_event(const CalendarEvent& e, domain::ical::WorkBudget& budget) {
  using domain::ical::kept_text;
  std::size_t bytes = kept_text(e.id.capacity()) + kept_text(e.title.capacity()) + kept_text(e.description.capacity()) +
                      kept_text(e.location.capacity()) + kept_text(e.calendar.capacity()) +
                      e.attendees.capacity() * sizeof(EventAttendee);
  if (e.time_zone) bytes += kept_text(e.time_zone->capacity());
  if (e.meeting_link) bytes += kept_text(e.meeting_link->capacity());
  for (const EventAttendee& a : e.attendees)
    bytes += kept_text(a.name.capacity()) + (a.email ? kept_text(a.email->capacity()) : 0);
  return budget.take_kept(bytes);
}

bool move_events(std::vector<CalendarEvent>& from, std::vector<CalendarEvent>& to, domain::ical::WorkBudget& budget) {
  if (to.empty()) {
    // The list takes over the room of the other, already taken.
    budget.give_back(domain::ical::list_room(to));
    to = std::move(from);
    from = {};
    return true;
  }
  if (!domain::ical::room_for(to, budget, from.size())) return false;
  std::move(from.begin(), from.end(), std::back_inserter(to));
  budget.give_back(domain::ical::list_room(from));
  from = {};
  return true;
}

ProviderResult<std::string> bridge_events_url(std::string_view base, cctz::civil_day from, cctz::civil_day to) {
  auto url = domain::url::parse_absolute(base);
  if (!url) return std::unexpected(ProviderError::invalid(kBadAddress));
  url->params().append({"from", domain::summary::date_text(from)});
  url->params().append({"to", domain::summary::date_text(to)});
  return std::string(url->buffer());
}

ProviderResult<std::string> bridge_connect_url(std::string_view base) {
  auto url = domain::url::parse_absolute(base);
  if (!url) return std::unexpected(ProviderError::invalid(kBadAddress));
  std::string path(url->encoded_path());
  while (path.ends_with("/events")) path.resize(path.size() - std::string_view("/events").size());
  url->set_encoded_path(path + "/connect");
  return std::string(url->buffer());
}

std::string calendar_query(domain::time::Instant start, domain::time::Instant end) {
  auto utc = [](domain::time::Instant t) {
    return cctz::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t), cctz::utc_time_zone());
  };
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop>)"
      R"(<c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start="{}" end="{}"/>)"
      R"(</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)",
      utc(start), utc(end));
}

FetchSettings fetch_settings(const CalendarSettings& settings, const Outbound& outbound) {
  return FetchSettings{std::max<std::chrono::milliseconds>(settings.long_timeout, std::chrono::seconds(15)),
                       settings.allow_private, outbound.resolver(), outbound.client()};
}

ProviderResult<void> check_feed(const FetchSettings& settings, std::string_view address) {
  constexpr std::size_t kFeedLimit = 8000000;
  auto fetched = safe_fetch(settings, "GET", address, std::nullopt, std::nullopt, std::nullopt, kFeedLimit);
  if (!fetched) return std::unexpected(fetched.error());
  switch (fetched->status) {
    case 200:
      // Replacing invalid UTF-8 never touches ASCII, so the marker is looked for in the bytes.
      if (fetched->body.find("BEGIN:VCALENDAR") == std::string::npos)
        return std::unexpected(
            ProviderError::invalid("Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal."));
      return {};
    case 401:
    case 403:
      return std::unexpected(
          ProviderError{"O link recusou o acesso. Ele pode ter sido redefinido; copie o link de novo.", fetched->status,
                        ProviderErrorKind::HttpStatus});
    case 404:
    case 410:
      return std::unexpected(ProviderError{"O link não existe mais. Copie o link de novo no seu calendário.",
                                           fetched->status, ProviderErrorKind::HttpStatus});
    default:
      return std::unexpected(
          ProviderError{"O servidor do calendário recusou a chamada.", fetched->status, ProviderErrorKind::HttpStatus});
  }
}

}  // namespace providers::calendar
