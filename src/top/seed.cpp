/*
 * Fills an installation with demonstration data. run signs up three accounts, opens short sessions
 * for two of them and passes the first one's to seed_demo for each recorded meeting, working off
 * the job queue after each so that its transcription is settled before a publish. Connections are
 * taken in small blocks, because the job functions take the connection lock themselves and their
 * caller must not hold it. run calls neither check_password nor offline, so both belong before it.
 */
#include "top/seed.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "calendars/calendars.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "jobs/queue.hpp"
#include "meetings/meetings.hpp"
#include "notes/finish.hpp"
#include "providers/speech.hpp"
#include "recording/capture.hpp"
#include "top/worker.hpp"

using app::App;
using base::AppError;
using base::Result;
using core::Session;

namespace seed {

namespace {

constexpr std::size_t kMinPasswordChars = 12;
constexpr auto kSessionLifetime = std::chrono::seconds(300);
constexpr std::string_view kAgenda = "Preço do piloto\nData do beta\nPlano anual";
constexpr std::string_view kAudioType = "audio/webm";
// Chunk seq starts at seq times this value: a demo with 3 chunks has them at 0, 15000 and 30000
// ms.
constexpr std::int64_t kChunkOffsetMs = 15000;
constexpr std::int64_t kDaySeconds = 86400;

// How far the calendar import looks, from today in the account's zone.
constexpr int kImportDaysAhead = 14;
// An event that ended longer ago than this is not imported.
constexpr auto kImportGrace = std::chrono::hours(12);

const Attendee kGuest{"Paulo Mendes", "paulo@horizontecapital.example"};
const Attendee kCustomer{"Joana Ribeiro", "joana@padariaestrela.example"};
const Attendee kColleague{std::string(kSecond.name), std::string(kSecond.email)};

// The recorded meetings of the first account, in the order they are made.
Demo investors() {
  // The fields go by position: template, title, attendees, rough notes, days back, chunks. This
  // meeting started 12 days ago and has 3 chunks. The template must be one the account owns by
  // that name, or seed_demo ends with NotFound.
  return {"Atualização com investidores",
          "Atualização com investidores — setembro",
          {kGuest, kColleague},
          "Paulo pediu a retenção por coorte.",
          12,
          3};
}
Demo product_sync() {
  return {
      "Reunião geral", "Sincronização semanal de produto", {kColleague}, "Beta: confirmar lista de clientes.", 1, 2};
}
Demo interview() {
  return {"Entrevista de cliente",
          "Entrevista de cliente — Padaria Estrela",
          {kCustomer},
          "Joana acha decisiva a integração ao PDV.",
          2,
          3};
}
// Without a template name the lookup is skipped and the form gets an empty id; without attendees
// the consent loop does nothing.
Demo kickoff() { return {std::nullopt, "Kickoff com a agência", {}, "Escopo fechado.", 60, 1}; }

// The second account's private note.
constexpr std::string_view kPrivateAgenda = "Runway";
constexpr std::string_view kPrivateNotes = "Runway de 14 meses. Não compartilhar.";

// The speech provider's two scripted answers for the interview: a transcript for its first chunk,
// then a refusal that is not retried for its second.
void script_interview(App& app) {
  // get_if gives null when the app holds another kind of speech provider; then nothing is
  // scripted. The answers wait in the provider, so run pushes them after the earlier meetings'
  // jobs are done and before the interview's jobs start.
  auto* fake = std::get_if<std::shared_ptr<providers::speech::FakeSpeech>>(&app.speech);
  if (fake == nullptr || !*fake) return;
  using providers::speech::FakeOutcome;
  using providers::speech::Heard;
  (*fake)->push(FakeOutcome{FakeOutcome::Segments{{
      Heard{"Falante 1", "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.", 0, 5500},
      Heard{"Falante 2", "Decidimos manter o piloto em quarenta e nove dólares por assento.", 6000, 11500},
  }}});
  (*fake)->push(FakeOutcome{FakeOutcome::Status{400}});
}

// Drops the count of jobs. A job that fails still counts as run, so the refusal scripted for the
// interview does not stop the seed; an error of claiming or recording does.
Result<void> run_jobs(App& app) {
  TRY(jobs::run_jobs_once(app));
  return {};
}

// The first account's draft from the demo calendar: the first timed event of the agenda from
// yesterday to two weeks ahead that ended no longer than 12 hours ago, if there is one.
Result<void> import_from_calendar(App& app, const Session& session) {
  const auto zone = domain::time::zone_or_utc(session.timezone);
  const auto now = app.now();
  // The day is taken in the account's zone: at 01:00 UTC on 5 March it is still 4 March in São
  // Paulo.
  const auto today = cctz::civil_day(cctz::convert(std::chrono::floor<std::chrono::seconds>(now), zone.tz()));
  // Starting yesterday keeps late events in reach: at 08:00 the 12-hour grace goes back to 20:00
  // of the day before.
  auto agenda = TRY(calendars::agenda(app.calendars(), session, today - 1, today + kImportDaysAhead));
  // A calendar that did not answer is an error only when nothing at all could be shown; otherwise
  // the events of the others are used. The label falls back to the connection id when the
  // connection is not found.
  if (agenda.shown.empty() && !agenda.problems.empty()) {
    const calendars::ConnectionProblem& problem = agenda.problems.front();
    const calendars::Connection* connection = agenda.connection(problem.connection_id);
    return std::unexpected(
        AppError::conflict(fmt::format("O calendário {} não respondeu: {}",
                                       connection ? connection->label : problem.connection_id, problem.sentence)));
  }
  for (const calendars::Shown& item : agenda.shown) {
    // An event that ended exactly 12 hours ago still passes. The break below leaves at most one
    // import, so the order of the agenda decides which event it is.
    if (item.event.all_day || item.event.ends_at < now - kImportGrace) continue;
    TRY(calendars::import_event(app.calendars(), session, item.key, ""));
    break;
  }
  return {};
}

// The row was created two days ago and ended one day ago. Its CSRF value 'expired' keeps it out of
// the final DELETE in run, which removes the rows marked 'seed'.
Result<void> insert_expired_session(App& app, std::string_view user_id) {
  const auto now = app.now();
  auto conn = app.conn();
  TRY(conn->execute(
      "INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?1, ?2, 'expired', ?3, ?4)",
      {crypto::sha256_hex(kExpiredToken), std::string(user_id),
       domain::time::stamp(now - std::chrono::seconds(2 * kDaySeconds)),
       domain::time::stamp(now - std::chrono::seconds(kDaySeconds))}));
  return {};
}

}  // namespace

Result<void> check_password(std::string_view password) {
  // Invalid UTF-8 counts as 0 characters and is refused. Twelve "é" pass although they take 24
  // bytes; six emoji of 4 bytes each do not.
  const std::size_t chars = domain::text::is_valid_utf8(password) ? domain::text::char_count(password) : 0;
  if (chars < kMinPasswordChars)
    return std::unexpected(AppError::invalid("Defina TALLYROOM_SEED_PASSWORD com pelo menos 12 caracteres."));
  return {};
}

core::Config offline(core::Config config) {
  config.speech_provider = "fake";
  config.llm_provider = "fake";
  config.calendar_provider = "fake";
  config.s3.reset();
  return config;
}

Result<Session> user(App& app, std::string_view email) {
  std::string user_id;
  {
    auto conn = app.conn();
    auto row = TRY(conn->query_opt("SELECT id FROM users WHERE email = ?1", {std::string(email)}));
    if (!row) return std::unexpected(AppError::not_found());
    user_id = row->text(0);
  }
  // The row gets only the hash; the token itself is used once, at the end, to resolve the session.
  // Each block gives the connection back before the next step.
  const std::string token = crypto::random_token(32);
  const auto now = app.now();
  {
    auto conn = app.conn();
    TRY(conn->execute(
        "INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?1, ?2, 'seed', ?3, ?4)",
        {crypto::sha256_hex(token), user_id, domain::time::stamp(now), domain::time::stamp(now + kSessionLifetime)}));
  }
  return auth::session(app.store(), token);
}

Result<std::string> seed_demo(App& app, const Session& session, const Demo& demo) {
  const auto zone = domain::time::zone_or_utc(session.timezone);

  std::string template_id;
  if (demo.template_name) {
    auto conn = app.conn();
    auto row = TRY(conn->query_opt("SELECT id FROM templates WHERE owner_id = ?1 AND name = ?2",
                                   {session.id, *demo.template_name}));
    if (!row) return std::unexpected(AppError::not_found());
    template_id = row->text(0);
  }

  // Days are fixed spans of 86400 s, and the start is then written as local time in the account's
  // zone, the form in which a datetime-local field sends it.
  const auto start = app.now() - std::chrono::seconds(demo.days_before * kDaySeconds);
  meetings::NewMeeting form{demo.title, std::string(kAgenda), domain::time::input_value(start, zone), template_id, ""};
  const std::string id = TRY(meetings::create(app.store(), session, form));

  for (const Attendee& a : demo.attendees) {
    TRY_VOID(meetings::add_attendee(app.store(), session, id, a.name, a.email, false));
    std::string attendee_id;
    {
      auto conn = app.conn();
      // The new attendee's id is read back by meeting and name, so the names within one demo must
      // differ.
      auto row = TRY(conn->query_one("SELECT id FROM attendees WHERE meeting_id = ?1 AND name = ?2", {id, a.name}));
      attendee_id = row.text(0);
    }
    TRY_VOID(meetings::set_attendee_consent(app.store(), session, id, attendee_id, true));
  }

  TRY(meetings::save_rough_notes(app.store(), session, id, demo.rough_notes, 0));
  const capture::CaptureView captured = TRY(capture::start(app.store(), session, id, true));

  for (std::int64_t seq = 0; seq < demo.chunks; ++seq) {
    const std::string audio = fmt::format("seed-audio-{}", seq);
    // The chunk points into audio instead of copying it, so audio must live until the upload
    // returns.
    const capture::Chunk chunk{
        kAudioType, seq * kChunkOffsetMs, {reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()}};
    auto stored = capture::upload(app.recorder(), session, id, captured.id, seq, chunk);
    // The upload has an error type of its own that wraps the AppError, so it is unwrapped here by
    // hand.
    if (!stored) return std::unexpected(std::move(stored.error().error));
  }

  TRY(capture::stop(app.recorder(), session, id, capture::StopAsk::all_stored()));  // every chunk of the demo is stored
  return id;
}

Result<std::string> run(App& app, std::string_view password) {
  {
    // The first account alone decides: once it exists, the run ends here, before any write.
    auto conn = app.conn();
    auto row = TRY(conn->query_one("SELECT count(*) FROM users WHERE email = ?1", {std::string(kFirst.email)}));
    if (row.i64(0) >= 1) return std::string(kAlreadyDone);
  }

  for (const Account& account : {kFirst, kSecond, kThird})
    TRY(auth::signup(app.accounts(), account.email, account.name, password, kTimezone, auth::Caller{.client = "seed"}));

  const Session first = TRY(user(app, kFirst.email));
  const Session second = TRY(user(app, kSecond.email));

  const std::string investors_id = TRY(seed_demo(app, first, investors()));
  // The recording's stop has only queued the transcription. The queue is worked off here so that
  // publish finds the meeting past it.
  TRY_VOID(run_jobs(app));
  TRY_VOID(review::publish(app.store(), first, investors_id, "", "Investidores"));

  TRY(seed_demo(app, first, product_sync()));
  TRY_VOID(run_jobs(app));

  script_interview(app);
  TRY(seed_demo(app, first, interview()));
  TRY_VOID(run_jobs(app));

  const std::string kickoff_id = TRY(seed_demo(app, first, kickoff()));
  TRY_VOID(run_jobs(app));
  TRY_VOID(review::publish(app.store(), first, kickoff_id, "", "Notas"));
  TRY_VOID(meetings::set_archived(app.store(), first, kickoff_id, true));

  TRY_VOID(import_from_calendar(app, first));

  meetings::NewMeeting note{std::string(kPrivateTitle), std::string(kPrivateAgenda), "", "", ""};
  const std::string private_id = TRY(meetings::create(app.store(), second, note));
  TRY(meetings::save_rough_notes(app.store(), second, private_id, kPrivateNotes, 0));

  TRY_VOID(insert_expired_session(app, first.id));
  {
    // Removes the sessions of both users after their last use. A run that fails earlier leaves
    // them to lapse after 300 s.
    auto conn = app.conn();
    TRY(conn->execute("DELETE FROM auth_sessions WHERE csrf = 'seed'"));
  }
  // fmt::runtime moves the check of the format to run time: the three {} of kReady need these
  // three arguments.
  return fmt::format(fmt::runtime(kReady), kFirst.email, kSecond.email, kThird.email);
}

}  // namespace seed
