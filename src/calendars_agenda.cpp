// The agenda: every visible connection read at once, each by a task on a thread of its own, the
// calendar cache in front of the sources (one agenda of an owner asking them at a time), the
// meeting notes linked to events and the owner's own notes; and the host app's calendar
// connection.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "adapters/connection_fetch.hpp"
#include "calendars.hpp"
#include "domain/summary.hpp"
#include "domain/text.hpp"

namespace calendars {

namespace {

constexpr int kMaxWindowDays = 62;
// Most agenda tasks running at once.
constexpr std::size_t kMaxTasks = 20;
// Longest stored last error, in characters.
constexpr std::size_t kLastErrorChars = 300;
constexpr std::string_view kHostLabel = "O Orlim Quorla não respondeu";
// The answer of the bridge's connect endpoint is not read; this bounds what is received of it.
constexpr std::size_t kConnectAnswerLimit = 64 * 1024;


// All-day items first, then by start, then by title bytes; stable.
bool before(const Shown& a, const Shown& b) {
  if (a.event.all_day != b.event.all_day) return a.event.all_day;
  if (a.event.starts_at != b.event.starts_at) return a.event.starts_at < b.event.starts_at;
  return a.event.title < b.event.title;
}

// Runs every task, at most kMaxTasks at once, the calling thread among the runners; a task that
// throws leaves its slot empty. Returns once every task has finished.
std::vector<std::optional<TaskResult>> run_tasks(std::size_t count,
                                                 const std::function<TaskResult(std::size_t)>& task) {
  std::vector<std::optional<TaskResult>> slots(count);
  std::atomic<std::size_t> next{0};
  auto runner = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        slots[i] = task(i);
      } catch (...) {
        // A task that throws contributes nothing; the others go on.
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(count, kMaxTasks);
    for (std::size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(runner);
      } catch (const std::exception&) {
        break;  // no more threads to be had: the ones running take the rest
      }
    }
    runner();
  }  // joins the helpers
  return slots;
}

// Records a read on the connection. Requires: the connection lock is held. A failing statement
// is ignored: the read itself stands.
void record(db::Connection& c, const Connection& connection, const adapters::calendar::FetchOutcome& outcome,
            domain::time::Instant now) {
  if (!outcome) {
    (void)c.execute("UPDATE calendar_connections SET last_error = ?1 WHERE id = ?2",
                    {domain::text::first_chars(outcome.error(), kLastErrorChars), connection.id});
  } else if (outcome->problem) {
    (void)c.execute("UPDATE calendar_connections SET last_error = ?1, synced_at = ?2 WHERE id = ?3",
                    {domain::text::first_chars(*outcome->problem, kLastErrorChars), domain::time::stamp(now),
                     connection.id});
  } else {
    (void)c.execute("UPDATE calendar_connections SET last_error = NULL, synced_at = ?1 WHERE id = ?2",
                    {domain::time::stamp(now), connection.id});
  }
}

}  // namespace

std::string cache_key(const Connection& connection, Date from, Date to) {
  return fmt::format("{}|{}|{}|{}", connection.id, kind_text(connection.kind), domain::summary::date_text(from),
                     domain::summary::date_text(to));
}

SourceClaim::~SourceClaim() {
  if (held_) app_.calendar_cache->end_read(owner_id_);
}

bool SourceClaim::held() {
  std::call_once(once_, [this] { held_ = app_.calendar_cache->begin_read(owner_id_); });
  return held_;
}

TaskResult sync_task(App& app, const Session& session, const Connection& connection, std::size_t index, Date from,
                     Date to, SourceClaim& claim) {
  const std::string key = cache_key(connection, from, to);
  const domain::time::Instant now = app.now();
  if (auto kept = app.calendar_cache->fresh(key, now)) return {index, std::move(*kept)};
  if (!claim.held()) return {index, std::unexpected(std::string(BEING_READ))};

  const EventCache::Mark read_from = app.calendar_cache->mark();
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto [start, end] = window(zone, from, to);
  auto outcome = fetch_connection(app, session.id, connection, now,
                                  adapters::calendar::FetchWindow{start, end, from, to, zone});
  {
    auto conn = app.conn();
    record(*conn, connection, outcome, now);
    if (auto entry = EventCache::entry_of(now, outcome)) app.calendar_cache->keep(key, std::move(*entry), read_from);
  }
  return {index, std::move(outcome), true};
}

Result<Agenda> agenda(App& app, const Session& session, Date from, Date to) {
  if (to < from || to - from > kMaxWindowDays)
    return std::unexpected(AppError::invalid("Escolha um período de até 62 dias."));
  const std::vector<Connection> listed = TRY(list(app, session));

  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (listed[i].visible) visible.push_back(i);
  // The slots follow the list order, so the results need no sorting.
  std::vector<std::optional<TaskResult>> results;
  {
    SourceClaim claim(app, session.id);
    results = run_tasks(visible.size(), [&](std::size_t slot) {
      const std::size_t index = visible[slot];
      return sync_task(app, session, listed[index], index, from, to, claim);
    });
  }

  Agenda out;
  // A read from a source changed its connection's status: the list is read again to show it.
  const bool fetched = std::ranges::any_of(results, [](const auto& r) { return r && r->fetched; });
  out.connections = fetched ? TRY(list(app, session)) : listed;

  auto zone = domain::time::zone_or_utc(session.timezone);
  auto [start, end] = window(zone, from, to);
  auto conn = app.read();
  // One read transaction for the linked notes and the manual meetings.
  auto tx = TRY(db::Transaction::begin(*conn, false));
  auto linked = TRY(conn->prepare(
      "SELECT id FROM meetings WHERE owner_id = ?1 AND calendar_provider = ?2 AND external_event_id = ?3 "
      "AND status <> 'deleting'"));
  for (auto& result : results) {
    if (!result) continue;
    const Connection& connection = listed[result->index];
    if (!result->outcome) {
      out.problems.emplace_back(connection.label, std::move(result->outcome.error()));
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
      out.shown.push_back(Shown{std::move(key), connection.label, provider, std::move(event), std::move(meeting),
                                connection.color});
    }
    if (read.problem) out.problems.emplace_back(connection.label, std::move(*read.problem));
  }

  auto rows = TRY(conn->query(
      "SELECT id, title, starts_at, ends_at FROM meetings\n"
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
    auto event = adapters::calendar::CalendarEvent::timed(r.text(0), r.text(1), *starts, *ends);
    event.calendar = "Tallyroom";
    out.shown.push_back(Shown{"notes~" + r.text(0), "Suas notas", "manual", std::move(event), r.text(0), 8});
  }

  std::stable_sort(out.shown.begin(), out.shown.end(), before);
  auto repeated = std::unique(out.source_titles.begin(), out.source_titles.end());
  out.source_titles.erase(repeated, out.source_titles.end());
  return out;
}

Result<void> connect_host(App& app, std::string_view provider) {
  const auto& bridge = app.calendar.bridge;
  if (!bridge) return std::unexpected(AppError::not_found());
  std::string_view sent;
  if (provider == "google")
    sent = "google-workspace";
  else if (provider == "microsoft")
    sent = "microsoft-365";
  else
    return std::unexpected(AppError::not_found());

  auto url = adapters::calendar::bridge_connect_url(bridge->url);
  if (!url) return std::unexpected(provider_problem(kHostLabel, url.error()));
  adapters::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.timeout = bridge->timeout;
  request.read_limit = kConnectAnswerLimit;
  request.headers.emplace_back("Content-Type", "application/json");
  if (bridge->token) request.headers.emplace_back("Authorization", "Bearer " + *bridge->token);
  request.body = fmt::format(R"({{"provider":"{}"}})", sent);

  auto answer = bridge->client.send(request);
  if (!answer) return std::unexpected(provider_problem(kHostLabel, adapters::normalize_http(answer.error())));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(provider_problem(
        kHostLabel, adapters::ProviderError{"O Orlim Quorla recusou a chamada.", answer->status,
                                            adapters::ProviderErrorKind::HttpStatus}));
  app.calendar_cache->forget_devices();
  return {};
}

}  // namespace calendars
