// The agenda: every visible connection read at once, each by a task of its own, the calendar
// cache in front of the sources (one read of an owner's sources per window of dates, which a
// second page of the owner and window waits for and answers from, and reads of a few windows at
// the same time), the meeting notes linked to events and the owner's own notes; and the host
// app's calendar connection.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "base/log.hpp"
#include "calendars/calendars.hpp"
#include "domain/summary.hpp"
#include "domain/text.hpp"
#include "outbound/http.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/fiber.hpp"

using base::AppError;
using core::Session;

namespace calendars {

namespace {

constexpr int kMaxWindowDays = 62;
// Longest stored last error, in characters.
constexpr std::size_t kLastErrorChars = 300;
constexpr std::string_view kHostLabel = "O Orlim Quorla não respondeu";
// A page's time, at least: that of one guarded request.
constexpr std::chrono::milliseconds kLeastPageTime{15000};
// The answer of the bridge's connect endpoint is not read; this bounds what is received of it.
constexpr std::size_t kConnectAnswerLimit = 64 * 1024;
// A good read of a connection is written when the one its row shows is older than this: the rows
// tell whether a connection reads, and the pages of a person who reads week after week would
// otherwise each write every one of their connections.
constexpr std::chrono::seconds kSyncedStep{60};

using Problem = providers::calendar::CalendarProblem;

// All-day items first, then by start, then by title bytes; stable.
bool before(const Shown& a, const Shown& b) {
  if (a.event.all_day != b.event.all_day) return a.event.all_day;
  if (a.event.starts_at != b.event.starts_at) return a.event.starts_at < b.event.starts_at;
  return a.event.title < b.event.title;
}

// True when reading the connection asks a network: all but the demo calendar and a device
// connection without the host bridge, which fail or answer at once.
bool asks_network(const Calendars& app, const Connection& connection) {
  if (connection.kind == Kind::Demo) return false;
  if (connection.kind == Kind::Device) return app.calendar.bridge.has_value();
  return true;
}

// The reads of a page's calendars may wait for their share of the server's transfers (a place
// among those in flight, room for an answer's bytes) as long as one guarded request may take,
// counted from the page's start; past that, what still waits is told as the server's being busy.
class PageTime {
 public:
  explicit PageTime(const Calendars& app)
      : before_(fiber::deadline()),
        length_(std::max<std::chrono::milliseconds>(app.calendar.long_timeout, kLeastPageTime)) {
    const auto end = std::chrono::steady_clock::now() + length_;
    if (!before_ || end < *before_) fiber::set_deadline(end);
  }
  ~PageTime() { fiber::set_deadline(before_); }
  PageTime(const PageTime&) = delete;
  PageTime& operator=(const PageTime&) = delete;

  // True while at least half of the page's time is left.
  bool half_left() const {
    const fiber::Deadline end = fiber::deadline();
    return !end || *end - std::chrono::steady_clock::now() >= length_ / 2;
  }

 private:
  fiber::Deadline before_;
  std::chrono::milliseconds length_;
};

// What a read at `now` makes of the connection's stored state: its problem's sentence, cut, as
// the last error, or none for a good read; and the instant of a read that reached its source. The
// problems of calendars that the server had no place or room for in the page's time tell nothing
// of the source and are left out; a read with nothing else to tell changes nothing (none).
std::optional<ConnectionState> state_after(const Connection& listed, const providers::calendar::FetchOutcome& outcome,
                                           domain::time::Instant now) {
  const providers::calendar::FetchProblem* problem = providers::calendar::problem_of(outcome);
  const std::string sentence = !problem          ? std::string()
                               : problem->busy() ? problem->source_sentence()
                                                 : problem->sentence();
  if (problem && sentence.empty()) return std::nullopt;
  ConnectionState state;
  if (problem) state.last_error = domain::text::first_chars(sentence, kLastErrorChars);
  state.synced_at = outcome ? std::optional(domain::time::stamp(now)) : listed.synced_at;
  return state;
}

// Whether the state a read found shows anything new beside what the connection's row shows:
// another last error, or a read that reached its source where the row shows none within
// kSyncedStep.
bool changes(const ConnectionState& shown, const ConnectionState& state, domain::time::Instant now) {
  if (state.last_error != shown.last_error) return true;
  if (state.synced_at == shown.synced_at) return false;
  const auto synced = shown.synced_at ? domain::time::parse_rfc3339(*shown.synced_at) : std::nullopt;
  return !synced || *synced > now || now - *synced >= kSyncedStep;
}

// Records a read begun at `order` on the connection, in the order the reads began
// (EventCache::note): nothing when a read begun later, or a change of the row, was recorded
// already; otherwise its state written behind (Database::write_behind), off the page's path,
// when it changes what the row shows (or will, once the writes behind land); else only in place
// of a write of the connection's that has not been made, which would tell an older read. The
// write itself lands only while no newer state was recorded meanwhile. A failing statement is
// ignored: the read itself stands.
void record(Calendars app, const Connection& listed, ConnectionState state, bool reached, domain::time::Instant now,
            EventCache::Order order) {
  const std::string id = listed.id;
  auto changes_now = [now](const ConnectionState& shown, const ConnectionState& found) {
    return changes(shown, found, now);
  };
  const std::optional<ConnectionState> shown = app.calendar_cache->note(
      id, order, state, reached, ConnectionState{listed.last_error, listed.synced_at}, changes_now);
  if (!shown) return;
  const bool changed = changes(*shown, state, now);
  std::optional<std::string> synced_at;  // only for a read that reached its source
  if (state.synced_at != shown->synced_at) synced_at = state.synced_at;
  app.database.write_behind(
      "calendar-connection:" + id,
      [cache = app.calendar_cache, id, order, last_error = state.last_error, synced_at](db::Connection& c) {
        if (!cache->newest(id, order)) return;
        std::vector<db::Value> error{last_error ? db::Value(*last_error) : db::Value()};
        if (synced_at)
          (void)c.execute("UPDATE calendar_connections SET last_error = ?1, synced_at = ?2 WHERE id = ?3",
                          {error[0], *synced_at, id});
        else (void)c.execute("UPDATE calendar_connections SET last_error = ?1 WHERE id = ?2", {error[0], id});
      },
      !changed);
}

// The agenda's problem of a connection's read.
ConnectionProblem agenda_problem(const Connection& connection, const providers::calendar::FetchProblem& problem) {
  return ConnectionProblem{connection.id, problem.problems.front().kind, problem.sentence()};
}

}  // namespace

const Connection* Agenda::connection(std::string_view id) const {
  auto it = std::ranges::find(connections, id, &Connection::id);
  return it == connections.end() ? nullptr : &*it;
}

std::string cache_key(const Connection& connection, Date from, Date to) {
  return fmt::format("{}|{}|{}|{}", connection.id, kind_text(connection.kind), domain::summary::date_text(from),
                     domain::summary::date_text(to));
}

TaskResult sync_task(Calendars app, const Session& session, const Connection& connection, std::size_t index, Date from,
                     Date to) {
  const std::string key = cache_key(connection, from, to);
  const domain::time::Instant now = app.now();
  if (auto kept = app.calendar_cache->fresh(key, now)) return {index, std::move(*kept)};
  // A page whose client has gone reads nothing more.
  if (fiber::cancelled()) return {index, providers::calendar::failed(Problem::of(Problem::Kind::Stopped))};

  const EventCache::Mark read_from = app.calendar_cache->mark();
  const EventCache::Order order = app.calendar_cache->begin_read();
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto [start, end] = window(zone, from, to);
  auto outcome =
      fetch_connection(app, session.id, connection, now, providers::calendar::FetchWindow{start, end, from, to, zone});
  // A read that the server ended (it stops, or the page's client has gone) tells nothing of the
  // source: the connection keeps its last error and sync time, and nothing is kept.
  const providers::calendar::FetchProblem* problem = providers::calendar::problem_of(outcome);
  if (fiber::cancelled() || (problem && problem->ended_by_stop())) return {index, std::move(outcome)};
  std::optional<ConnectionState> state = state_after(connection, outcome, now);
  if (state) record(app, connection, *state, outcome.has_value(), now, order);
  if (auto entry = EventCache::entry_of(now, outcome)) app.calendar_cache->keep(key, std::move(*entry), read_from);
  return {index, std::move(outcome), std::move(state)};
}

namespace {

// Fills the slots of the connections whose reading asks a network (`remote`, indexes into
// `visible`), in one read of the owner's sources for the dates: a read of theirs for the same
// dates under way is waited for and answered from, and what it did not cover is read
// afterwards; while the owner's reads of other dates are as many as may go on at once, the
// oldest is waited for first. Those waits end with the page's time; and once it has waited, the
// page begins a read of its own only while half its time is left (a read may take the whole of
// it: a source that never answers). What it did not read then is told as the server's being busy,
// as its own reads' waits are.
void read_remote(Calendars app, const Session& session, const PageTime& page, const std::vector<Connection>& listed,
                 const std::vector<std::size_t>& visible, std::vector<std::size_t> remote, Date from, Date to,
                 std::vector<std::optional<TaskResult>>& results) {
  EventCache& cache = *app.calendar_cache;
  const std::string dates = fmt::format("{}|{}", domain::summary::date_text(from), domain::summary::date_text(to));
  auto busy = [&] {
    for (std::size_t slot : remote)
      results[slot] = TaskResult{visible[slot], providers::calendar::failed(providers::calendar::CalendarProblem::of(
                                                    providers::calendar::CalendarProblem::Kind::Busy))};
  };
  bool waited = false;
  while (!remote.empty()) {
    if (waited && !page.half_left()) return busy();
    EventCache::Claim claim = cache.claim_read(session.id, dates);
    if (!claim.mine) {
      const fiber::Woken how = claim.read->done.wait_until(fiber::deadline());
      if (how == fiber::Woken::Cancelled) return;  // the page's client has gone
      if (how == fiber::Woken::TimedOut) return busy();
      waited = true;
      std::vector<std::size_t> left;
      for (std::size_t slot : remote) {
        const std::size_t index = visible[slot];
        auto it = claim.read->outcomes.find(cache_key(listed[index], from, to));
        if (it != claim.read->outcomes.end())
          results[slot] = TaskResult{index, it->second, state_after(listed[index], it->second, app.now())};
        else left.push_back(slot);
      }
      remote = std::move(left);
      continue;
    }
    struct End {
      EventCache& cache;
      const std::string& owner;
      const std::shared_ptr<EventCache::Read>& read;
      ~End() { cache.end_read(owner, read); }
    } end{cache, session.id, claim.read};
    const EventCache::Mark began = cache.mark();
    fiber::run_all(remote.size(), [&](std::size_t i) {
      const std::size_t slot = remote[i];
      results[slot] = sync_task(app, session, listed[visible[slot]], visible[slot], from, to);
    });
    // A read cut short because this page's client has gone: the pages that waited read again.
    if (fiber::cancelled()) return;
    // Pages that waited answer from this read, unless a refresh came since it began.
    for (std::size_t slot : remote) {
      std::string key = cache_key(listed[visible[slot]], from, to);
      if (results[slot] && cache.unforgotten(key, began))
        claim.read->outcomes.emplace(std::move(key), results[slot]->outcome);
    }
    return;
  }
}

}  // namespace

base::Result<Agenda> agenda(Calendars app, const Session& session, Date from, Date to) {
  if (to < from || to - from > kMaxWindowDays)
    return std::unexpected(AppError::invalid("Escolha um período de até 62 dias."));
  const std::vector<Connection> listed = TRY(list(app, session));
  const PageTime page(app);

  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (listed[i].visible) visible.push_back(i);
  // The slots follow the list order, so the results need no sorting.
  std::vector<std::optional<TaskResult>> results(visible.size());
  std::vector<std::size_t> remote;
  const domain::time::Instant now = app.now();
  for (std::size_t slot = 0; slot < visible.size(); ++slot) {
    const Connection& connection = listed[visible[slot]];
    if (asks_network(app, connection)) {
      if (auto kept = app.calendar_cache->fresh(cache_key(connection, from, to), now))
        results[slot] = TaskResult{visible[slot], std::move(*kept)};
      else remote.push_back(slot);
      continue;
    }
    // No network: nobody to wait for.
    try {
      results[slot] = sync_task(app, session, connection, visible[slot], from, to);
    } catch (const std::exception& e) {
      // A task that throws contributes nothing; the others go on.
      logging::warn("tallyroom::calendars", "agenda read failed",
                    {{"connection_id", connection.id}, {"error", std::string(e.what())}});
    } catch (...) {
      logging::warn("tallyroom::calendars", "agenda read failed",
                    {{"connection_id", connection.id}, {"error", "not a std::exception"}});
    }
  }
  read_remote(app, session, page, listed, visible, std::move(remote), from, to, results);
  // The page's client has gone: what is left to read is read for nobody.
  if (fiber::cancelled()) return std::unexpected(AppError::busy());

  Agenda out;
  // The connections as the reads left them: what they found shows on this page, whether or not
  // it has been written yet.
  out.connections = listed;
  for (const auto& result : results)
    if (result && result->state) {
      out.connections[result->index].last_error = result->state->last_error;
      out.connections[result->index].synced_at = result->state->synced_at;
    }

  auto zone = domain::time::zone_or_utc(session.timezone);
  auto [start, end] = window(zone, from, to);
  auto conn = app.read();
  // One read transaction for the linked notes and the manual meetings.
  auto tx = TRY(db::Transaction::begin(*conn, false));
  auto linked = TRY(
      conn->prepare("SELECT id FROM meetings WHERE owner_id = ?1 AND calendar_provider = ?2 AND external_event_id = ?3 "
                    "AND status <> 'deleting'"));
  for (auto& result : results) {
    if (!result) continue;
    const Connection& connection = listed[result->index];
    if (!result->outcome) {
      out.problems.push_back(agenda_problem(connection, result->outcome.error()));
      continue;
    }
    auto& read = *result->outcome;
    for (std::string& title : read.source_titles) out.source_titles.push_back(std::move(title));
    const std::string provider = connection.provider_key();
    for (auto& event : read.events) {
      TRY_VOID(linked.bind({session.id, provider, event.id}));
      std::optional<std::string> meeting;
      if (TRY(linked.step())) meeting = linked.row().text(0);
      std::string key = fmt::format("{}~{}", connection.id, event.id);
      out.shown.push_back(
          Shown{std::move(key), connection.label, provider, std::move(event), std::move(meeting), connection.color});
    }
    if (read.problem) out.problems.push_back(agenda_problem(connection, *read.problem));
  }

  auto rows =
      TRY(conn->query("SELECT id, title, starts_at, ends_at FROM meetings\n"
                      "         WHERE owner_id = ?1 AND source = 'manual' AND starts_at IS NOT NULL AND starts_at < ?3 "
                      "AND coalesce(ends_at, starts_at) >= ?2 AND status <> 'deleting'\n"
                      "         ORDER BY starts_at LIMIT 200",
                      {session.id, domain::time::stamp(start), domain::time::stamp(end)}));
  TRY_VOID(tx.commit());
  for (const db::Row& r : rows) {
    auto starts = domain::time::parse_rfc3339(r.text(2));
    if (!starts) continue;
    auto ends = r.is_null(3) ? std::nullopt : domain::time::parse_rfc3339(r.text(3));
    if (!ends || *ends <= *starts) ends = *starts + std::chrono::minutes(30);
    auto event = providers::calendar::CalendarEvent::timed(r.text(0), r.text(1), *starts, *ends);
    event.calendar = "Tallyroom";
    out.shown.push_back(Shown{"notes~" + r.text(0), "Suas notas", "manual", std::move(event), r.text(0), 8});
  }

  std::stable_sort(out.shown.begin(), out.shown.end(), before);
  auto repeated = std::unique(out.source_titles.begin(), out.source_titles.end());
  out.source_titles.erase(repeated, out.source_titles.end());
  return out;
}

std::shared_ptr<const std::vector<Shown>> todays_items(Calendars app, const Session& session, domain::time::Instant now,
                                                       kept::Basis* on) {
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto today = cctz::civil_day(cctz::convert(now, zone.tz()));
  std::string name =
      fmt::format("today:{}:{}:{}-{}-{}", session.id, zone.name(), today.year(), today.month(), today.day());
  kept::Memory& memory = app.kept();
  using Items = std::vector<Shown>;
  if (auto known = memory.find<Items>(name, on)) return known;
  kept::Reading reading = memory.reading({kept::Key::account(session.id)});
  auto read = agenda(app, session, today, today);
  if (!read) {
    if (on) on->refuse();
    return std::make_shared<const Items>();
  }
  for (const Connection& connection : read->connections) reading.read(kept::Key::connection(connection.id));
  Items out;
  std::size_t cost = 0;
  for (Shown& item : read->shown) {
    if (item.event.all_day || item.event.ends_at <= now || item.key.starts_with("notes~")) continue;
    cost += sizeof(Shown) + item.key.size() + item.event.title.size() + item.event.description.size() +
            item.event.location.size() + item.event.attendees.size() * 128;
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Shown& a, const Shown& b) { return a.event.starts_at < b.event.starts_at; });
  return memory.keep(std::move(name), session.id, reading, std::make_shared<const Items>(std::move(out)), cost, on);
}

base::Result<void> connect_host(Calendars app, std::string_view provider) {
  const auto& bridge = app.calendar.bridge;
  if (!bridge) return std::unexpected(AppError::not_found());
  std::string_view sent;
  if (provider == "google") sent = "google-workspace";
  else if (provider == "microsoft") sent = "microsoft-365";
  else return std::unexpected(AppError::not_found());

  auto url = providers::calendar::bridge_connect_url(bridge->url);
  if (!url) return std::unexpected(provider_problem(kHostLabel, url.error()));
  outbound::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.timeout = bridge->timeout;
  request.read_limit = kConnectAnswerLimit;
  request.headers.emplace_back("Content-Type", "application/json");
  if (bridge->token) request.headers.emplace_back("Authorization", "Bearer " + *bridge->token);
  request.body = fmt::format(R"({{"provider":"{}"}})", sent);

  auto answer = bridge->client.send(request);
  if (!answer) return std::unexpected(provider_problem(kHostLabel, outbound::normalize_http(answer.error())));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        provider_problem(kHostLabel, outbound::ProviderError{"O Orlim Quorla recusou a chamada.", answer->status,
                                                             outbound::ProviderErrorKind::HttpStatus}));
  app.calendar_cache->forget_devices();
  // What pages kept of reads that took the device calendars' events holds no longer either.
  app.kept().changed_everything();
  return {};
}

}  // namespace calendars
