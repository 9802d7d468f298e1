// One connection's events of a window: its stored credentials or bearer token opened here, then
// the source asked through the providers. The answers of feeds, CalDAV calendars and Google and
// Microsoft pages are read (parsed, and recurrences expanded) on the reading lane, in the owner's
// turn: that work may hold a processor for a good part of a second, and on the pool it would hold
// the threads that every person's pages need. A reading whose page has gone before its turn is
// dropped; one whose turn does not come within its page's time is told busy.
#include <algorithm>
#include <chrono>
#include <optional>

#include "calendars/calendars.hpp"
#include "outbound/guarded_fetch.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"

namespace calendars {

namespace {

namespace cal = providers::calendar;
using Problem = cal::CalendarProblem;

// How long past its page's time an answer already fetched may still wait for its turn: a transfer
// begun within the page's time may end after it, and the answers that end together take their
// turns one after another; one told busy then would throw away a read whose cost was paid.
constexpr std::chrono::milliseconds kReadingGrace{2000};

// The outcome of a read whose connection's stored data could not be read: the error's text.
cal::FetchOutcome unopened(const base::AppError& e) {
  return cal::failed(Problem{Problem::Kind::Unopened, e.display()});
}

// Runs the reading of an owner's answers on the reading lane, keyed by the owner where her page's
// client stands (fiber::holders): an owner whose calendars cost much waits for her own turns, and a
// network of owners for its own, not another person's reads. The readings waiting have a room of
// kReadingRoom places, in which a newcomer takes the place of the piece that gives way
// (lanes::Lane::Turn); and a reading waits for its turn no longer than its page's time
// (fiber::deadline), or kReadingGrace when that is shorter. One that finds no room, gives its
// place up or outlasts its page's time is told as the server's being busy; one whose page has gone before its turn came
// is dropped, as a read the server ended.
cal::ReadWork on_reading_lane(Calendars app, std::string_view owner_id) {
  return [lane = &app.reading,
          owner = std::string(owner_id)](const std::function<void()>& work) -> std::optional<Problem::Kind> {
    lanes::Lane::Turn turn{.key = owner, .path = fiber::holders(), .room = kReadingRoom};
    if (const fiber::Deadline end = fiber::deadline())
      turn.most_wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()),
                                kReadingGrace);
    const auto ran = lane->run_in_turn(turn, [&] {
      work();
      return true;
    });
    if (ran) return std::nullopt;
    return ran.error() == lanes::Lane::Skipped::Dropped ? Problem::Kind::Stopped : Problem::Kind::Busy;
  };
}

cal::FetchOutcome fetch_feed(Calendars app, std::string_view owner_id, const Connection& connection,
                             const cal::FetchWindow& window) {
  auto opened = secrets(app, owner_id, connection.id);
  if (!opened) return unopened(opened.error());
  if (!opened->address) return cal::failed(Problem::of(Problem::Kind::NoAddress));
  return cal::fetch_feed(cal::fetch_settings(app.calendar, app.outbound), *opened->address, connection.label, window,
                         on_reading_lane(app, owner_id));
}

cal::FetchOutcome fetch_caldav(Calendars app, std::string_view owner_id, const Connection& connection,
                               const cal::FetchWindow& window) {
  auto opened = secrets(app, owner_id, connection.id);
  if (!opened) return unopened(opened.error());
  if (!opened->username || !opened->secret) return cal::failed(Problem::of(Problem::Kind::NoCredentials));
  return cal::fetch_caldav(cal::fetch_settings(app.calendar, app.outbound),
                           cal::Credentials{*opened->username, *opened->secret}, opened->collections, window,
                           on_reading_lane(app, owner_id));
}

// Google and Microsoft: a bearer token first, renewed when it is about to expire. Their pages are
// read on the reading lane, as feeds and CalDAV calendars are.
cal::FetchOutcome fetch_signed_in(Calendars app, std::string_view owner_id, const Connection& connection,
                                  const cal::FetchWindow& window) {
  auto token = access_token(app, connection.id, connection.kind);
  if (!token) return cal::failed(token.error());
  if (connection.kind == Kind::Google)
    return cal::fetch_google(app.calendar.google, *token, window, on_reading_lane(app, owner_id));
  return cal::fetch_microsoft(app.calendar.microsoft, *token, window, on_reading_lane(app, owner_id));
}

}  // namespace

cal::FetchOutcome fetch_connection(Calendars app, std::string_view owner_id, const Connection& connection,
                                   domain::time::Instant now, const cal::FetchWindow& window) {
  switch (connection.kind) {
    case Kind::Device: return cal::fetch_bridge(app.calendar.bridge, window);
    case Kind::Demo: return cal::fetch_demo(now, window);
    case Kind::Ics: return fetch_feed(app, owner_id, connection, window);
    case Kind::Caldav: return fetch_caldav(app, owner_id, connection, window);
    case Kind::Google:
    case Kind::Microsoft: return fetch_signed_in(app, owner_id, connection, window);
  }
  return cal::failed(Problem::of(Problem::Kind::NotReadHere));
}

}  // namespace calendars
