/*
 * Runs a meeting's recording: it starts, pauses, resumes and stops a capture, takes in its audio
 * chunks and reports state, live banner and transcription progress. State lives in database rows,
 * and each change reads the newest capture, checks its state and then writes. A stop enqueues the
 * transcription, whose due time links the parts: late chunks push it out, and a later stop saying
 * that all was sent pulls it in. An upload seals and stores its audio without holding the
 * connection, so it judges the capture once before storing and again in the transaction that
 * inserts the row.
 */
#include "recording/capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/json.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/auth.hpp"
#include "core/disk.hpp"
#include "core/limiter.hpp"
#include "core/notifier.hpp"
#include "domain/audio.hpp"
#include "domain/late_audio.hpp"
#include "domain/text.hpp"
#include "jobs/queue.hpp"
#include "providers/storage.hpp"

using base::AppError;
using base::Result;
using core::LockedConn;
using core::Meeting;
using core::MeetingStatus;
using core::Session;

namespace capture {

namespace {

using domain::time::Instant;

// The associated-data label of sealed audio chunks; never changes, or stored audio stops opening.
constexpr std::string_view kChunkLabel = "audio-chunk";

// The last two columns differ when a sequence number is missing: chunks 0, 1 and 3 give a count of
// 3 but a next sequence of 4. Without chunks both are 0. The column order is what view_of reads by
// position.
constexpr std::string_view kLatest =
    "SELECT c.id, c.meeting_id, c.state, c.started_at, c.paused_at, c.paused_ms, c.stopped_at, c.consent_at,\n"
    "       (SELECT count(*) FROM audio_chunks a WHERE a.capture_id = c.id),\n"
    "       (SELECT coalesce(max(seq) + 1, 0) FROM audio_chunks a WHERE a.capture_id = c.id)\n"
    "  FROM captures c WHERE c.meeting_id = ?1 AND c.owner_id = ?2 ORDER BY c.started_at DESC LIMIT 1";

// The chunk row; the caller has seen, in the same transaction, that the capture takes it.
constexpr std::string_view kInsertChunk =
    "INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
    "content_type, uploaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (capture_id, seq) DO "
    "NOTHING";

// A capture as an upload sees it: its state and times, its last chunk taken and the state of its
// transcription.
constexpr std::string_view kCaptureForChunk =
    "SELECT c.state, c.started_at, c.paused_at, c.paused_ms, c.stopped_at,\n"
    "       (SELECT max(uploaded_at) FROM audio_chunks a WHERE a.capture_id = c.id),\n"
    "       (SELECT state FROM jobs j WHERE j.idempotency_key = 'transcribe:' || c.id)\n"
    "  FROM captures c WHERE c.id = ?1 AND c.meeting_id = ?2 AND c.owner_id = ?3";

constexpr std::string_view kStoredSha = "SELECT sha256 FROM audio_chunks WHERE capture_id = ?1 AND seq = ?2";

constexpr std::string_view kOtherBytes = "Esse trecho já chegou com outro conteúdo.";
constexpr std::string_view kStoppedChunk = "A gravação já terminou. Este trecho não entrou.";
constexpr std::string_view kSameState = "A gravação já está nesse estado.";

// Clamps instead of overflowing. Subtracting a negative number can only overflow upwards and a
// positive one only downwards, so the sign of b picks the limit: the smallest value minus 1 stays
// the smallest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Whole milliseconds from `from` to `to` (the sub-millisecond rest cut off).
std::int64_t whole_ms(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Milliseconds from a stored instant to now, 0 when absent, unparsable or negative.
std::int64_t ms_since(const std::optional<std::string>& stamp, Instant now) {
  if (!stamp) return 0;
  auto at = domain::time::parse_rfc3339(*stamp);
  if (!at) return 0;
  return std::max<std::int64_t>(whole_ms(*at, now), 0);
}

// Fills the fields by position from kLatest, so the query and this list must change together. The
// next offset starts at 0 and is set afterwards, because elapsed_ms needs the times already in the
// view.
CaptureView view_of(const db::Row& r, Instant now) {
  CaptureView v{r.text(0), r.text(1), r.text(2), r.text(3), r.opt_text(4), r.i64(5), r.opt_text(6),
                r.text(7), r.i64(8),  r.i64(9),  0};
  v.next_offset_ms = elapsed_ms(v, now);
  return v;
}

// For a stored state word that the caller has no branch for. It is an internal error rather than a
// conflict, since no user action leads to it here.
AppError unknown_state(std::string_view state) {
  return AppError::internal(fmt::format("unknown capture state {}", state));
}

// The newest capture after a change; its absence means the meeting went away meanwhile.
Result<CaptureView> reread(const LockedConn& conn, std::string_view owner_id, std::string_view meeting_id,
                           Instant now) {
  auto view = TRY(latest(conn, owner_id, meeting_id, now));
  if (!view) return std::unexpected(AppError::not_found());
  return std::move(*view);
}

// The idempotency key of a capture's transcribe job.
std::string transcribe_key(std::string_view capture_id) { return fmt::format("transcribe:{}", capture_id); }

// What an upload reads of its capture.
struct ForChunk {
  bool stopped = false;
  std::int64_t stopped_ms = 0;  // the recording's length at the stop
  Instant last;                 // the later of the stop and the last chunk taken
  bool transcribing = false;    // its transcription has begun (or has no job to wait)
};

// Gives nothing when no capture matches the id, meeting and owner together. For an open capture
// only the stopped flag is meaningful; the other fields keep their defaults, and callers read them
// only after seeing that flag set.
Result<std::optional<ForChunk>> capture_for_chunk(db::Connection& c, std::string_view capture_id,
                                                  std::string_view meeting_id, std::string_view owner_id, Instant now) {
  auto row = TRY(c.query_opt(kCaptureForChunk, {capture_id, meeting_id, owner_id}));
  if (!row) return std::optional<ForChunk>();
  ForChunk f;
  f.stopped = row->text(0) == "stopped";
  if (!f.stopped) return std::optional<ForChunk>(f);
  CaptureView v;
  // Only the fields that elapsed_ms reads are filled, so the length at the stop follows the same
  // rule as every other elapsed time here.
  v.started_at = row->text(1);
  v.paused_at = row->opt_text(2);
  v.paused_ms = row->i64(3);
  v.stopped_at = row->opt_text(4);
  f.stopped_ms = elapsed_ms(v, now);
  // A stop time that is missing or cannot be parsed counts as now.
  f.last = domain::time::parse_rfc3339(v.stopped_at.value_or("")).value_or(now);
  if (auto chunk = row->opt_text(5))
    if (auto at = domain::time::parse_rfc3339(*chunk)) f.last = std::max(f.last, *at);
  const std::optional<std::string> job = row->opt_text(6);
  // Only a pending or retrying job still leaves room for more audio. Any other state, or no job at
  // all, counts as begun.
  f.transcribing = !job || (*job != "pending" && *job != "retrying");
  return std::optional<ForChunk>(f);
}

// A stopped capture's transcription that waits for late audio waits the window again from now;
// one that does not wait is left as it is.
Result<void> wait_again(const LockedConn& conn, std::string_view capture_id, Instant now) {
  db::Connection& c = *conn;
  const std::string key = transcribe_key(capture_id);
  auto due = TRY(jobs::due_of(c, key));
  // Due times are compared as stamps, which is right only while their text sorts in time order. A
  // job already due is left alone, so late audio cannot postpone work that may be picked up at any
  // moment.
  if (!due || due->state != "pending" || due->run_after <= domain::time::stamp(now)) return {};
  TRY(jobs::set_due(c, key, domain::time::stamp(now + domain::late_audio::kWindow)));
  return {};
}

// Ends the wait of a stopped capture's transcription for late audio: due at once, and the meeting
// says that it is queued. False when it was not waiting.
Result<bool> end_wait(const LockedConn& conn, const Meeting& m, std::string_view capture_id, std::string_view stamp) {
  db::Connection& c = *conn;
  const std::string key = transcribe_key(capture_id);
  auto due = TRY(jobs::due_of(c, key));
  // The same test as in wait_again: only a pending job with a due time still ahead is waiting. A
  // second call finds the job due and returns false.
  if (!due || due->state != "pending" || due->run_after <= stamp) return false;
  TRY(jobs::set_due(c, key, stamp));
  // The match on the old detail text keeps this from overwriting a status or detail that something
  // else has set meanwhile.
  TRY(c.execute("UPDATE meetings SET status_detail = ?1 WHERE id = ?2 AND status = 'processing' AND status_detail = ?3",
                {kQueued, m.id, kAudioArriving}));
  return true;
}

// The stored object goes again; a failure only leaves the object behind, which is logged.
void discard_object(Recorder recorder, const std::string& key) {
  if (auto removed = recorder.storage.remove(key); !removed)
    logging::warn("tallyroom::capture", "chunk object left behind",
                  {{"object_key", key}, {"error", removed.error().safe_message()}});
}

}  // namespace

// Ties sealed audio to its chunk id. The upload seals with this label and audio_links::fetch opens
// with it, so both must build it here.
std::string chunk_seal_label(std::string_view chunk_id) { return fmt::format("{}:{}", kChunkLabel, chunk_id); }

// For seq 7 and a chunk id starting with 1a2b3c4d the name ends in 0007-1a2b3c4d.bin. The id part
// separates two uploads of the same seq: the loser discards its own object, and the winner's stays
// only because the names differ.
std::string chunk_key(std::string_view owner_id, std::string_view meeting_id, std::string_view capture_id,
                      std::int64_t seq, std::string_view chunk_id) {
  return fmt::format("audio/{}/{}/{}/{:04}-{}.bin", owner_id, meeting_id, capture_id, seq, chunk_id.substr(0, 8));
}

// The closing slash matters: without it, the prefix for one meeting would also match a meeting
// whose id merely begins with the same characters.
std::string audio_prefix(std::string_view owner_id, std::string_view meeting_id) {
  return fmt::format("audio/{}/{}/", owner_id, meeting_id);
}

std::string audio_prefix(std::string_view owner_id, std::string_view meeting_id, std::string_view capture_id) {
  return fmt::format("audio/{}/{}/{}/", owner_id, meeting_id, capture_id);
}

std::string to_json(const CaptureView& v) {
  nlohmann::ordered_json doc;
  doc["id"] = v.id;
  doc["meeting_id"] = v.meeting_id;
  doc["state"] = v.state;
  doc["started_at"] = v.started_at;
  doc["paused_at"] = v.paused_at ? nlohmann::ordered_json(*v.paused_at) : nlohmann::ordered_json(nullptr);
  doc["paused_ms"] = v.paused_ms;
  doc["stopped_at"] = v.stopped_at ? nlohmann::ordered_json(*v.stopped_at) : nlohmann::ordered_json(nullptr);
  doc["consent_at"] = v.consent_at;
  doc["chunks"] = v.chunks;
  doc["next_seq"] = v.next_seq;
  doc["next_offset_ms"] = v.next_offset_ms;
  // Bytes that are not valid UTF-8 are replaced in the output; the library's default would throw
  // on them.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Recorded time without pauses: from the start to the stop, else to the running pause, else to
// now, less the pauses already counted. Started at 0 s, paused at 60 s with 10000 ms of earlier
// pauses, it gives 50000 and stays there until the resume. An unparsable start gives 0, and the
// result is never negative.
std::int64_t elapsed_ms(const CaptureView& v, Instant now) {
  auto start = domain::time::parse_rfc3339(v.started_at);
  if (!start) return 0;
  Instant end = now;
  // The stop is preferred to the pause. An end time that cannot be parsed leaves the end at now.
  const std::optional<std::string>& chosen = v.stopped_at ? v.stopped_at : v.paused_at;
  if (chosen)
    if (auto at = domain::time::parse_rfc3339(*chosen)) end = *at;
  return std::max<std::int64_t>(saturating_sub(whole_ms(*start, end), v.paused_ms), 0);
}

// An empty optional means that the meeting has no capture for this owner; an error means that the
// query failed. Callers treat the two differently.
Result<std::optional<CaptureView>> latest(const LockedConn& conn, std::string_view owner_id,
                                          std::string_view meeting_id, Instant now) {
  auto row = TRY(conn->query_opt(kLatest, {meeting_id, owner_id}));
  if (!row) return std::optional<CaptureView>();
  return std::optional<CaptureView>(view_of(*row, now));
}

// Takes the most recently updated live meeting and its newest capture. A live meeting without a
// capture gives no banner rather than an error.
Result<std::optional<LiveBanner>> live_for(const LockedConn& conn, std::string_view owner_id, Instant now) {
  auto meeting = TRY(conn->query_opt(
      "SELECT id, title FROM meetings WHERE owner_id = ?1 AND status = 'live' ORDER BY updated_at DESC LIMIT 1",
      {owner_id}));
  if (!meeting) return std::optional<LiveBanner>();
  auto view = TRY(latest(conn, owner_id, meeting->text(0), now));
  if (!view) return std::optional<LiveBanner>();
  return std::optional<LiveBanner>(LiveBanner{meeting->text(0), meeting->text(1), view->state, view->started_at,
                                              view->paused_ms, elapsed_ms(*view, now)});
}

// Remembers only that an owner has no banner. A found banner is read anew each time, since its
// elapsed time depends on now. A failed read also shows no banner, but it is not remembered.
std::optional<LiveBanner> banner(core::Store store, std::string_view owner_id, Instant now, kept::Basis* on) {
  const std::string none = "no-banner:" + std::string(owner_id);
  kept::Memory& memory = store.kept();
  if (memory.find<bool>(none, on)) return std::nullopt;
  // Taken before the query, so that it stands for the account as it was before the data was read,
  // not after.
  kept::Reading reading = memory.reading({kept::Key::account(owner_id)});
  Result<std::optional<LiveBanner>> found = std::optional<LiveBanner>();
  {
    auto c = store.read();
    found = live_for(c, owner_id, now);
  }
  if (!found || *found) {
    // The caller's basis is told to refuse for a banner or a failure, as neither is an answer that
    // this function keeps.
    if (on) on->refuse();
    return found ? std::move(*found) : std::nullopt;
  }
  memory.keep(none, owner_id, reading, std::make_shared<const bool>(true), none.size(), on);
  return std::nullopt;
}

// Starts the recording of a draft meeting. The status check, the consent, the live status, the
// capture row and the audit entry share one transaction, so an early return on any error leaves
// none of them behind.
Result<CaptureView> start(core::Store store, const Session& session, std::string_view meeting_id, bool consent) {
  if (!consent) return std::unexpected(AppError::invalid("Confirme a frase de consentimento antes de gravar."));
  const Instant now = store.now();
  const std::string stamp = domain::time::stamp(now);
  auto c = store.conn();
  // Names the account whose remembered answers this change affects; banner keeps its "no banner"
  // answer under the same account key.
  c.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*c));
  Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
  // Only a draft may start, and the start itself moves the meeting to live, so a second call is
  // refused here.
  if (m.status != MeetingStatus::Draft)
    return std::unexpected(AppError::conflict("Esta reunião já foi gravada. Crie outra nota para uma nova gravação."));

  // Every attendee must have confirmed. The names still missing are joined with commas for the
  // message, for example "Ana, Bia". A meeting without attendees passes.
  auto missing = TRY(c->query(
      "SELECT name FROM attendees WHERE meeting_id = ?1 AND consent_confirmed_at IS NULL ORDER BY name", {m.id}));
  if (!missing.empty()) {
    std::string names;
    for (const auto& row : missing) names += (names.empty() ? "" : ", ") + row.text(0);
    return std::unexpected(AppError::invalid(fmt::format("Falta confirmar o consentimento de: {}.", names)));
  }

  TRY(c->execute(
      "UPDATE meetings SET consent_confirmed_at = ?1, consent_statement = ?2 WHERE id = ?3 AND owner_id = ?4",
      {stamp, kConsentStatement, m.id, session.id}));
  TRY_VOID(app::set_status(c, m, MeetingStatus::Live, false, std::nullopt, stamp));
  // The fourth parameter is used twice, so the consent and the start carry the same instant.
  TRY(c->execute(
      "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at) VALUES (?1, ?2, ?3, 'recording', "
      "?4, ?4)",
      {app::new_id(), m.id, session.id, stamp}));
  auto attendees = TRY(c->query_one("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {m.id}));
  TRY_VOID(app::audit(c, session.id, m.id, "capture.started",
                      fmt::format("consent={} attendees={}", kConsentStatement, attendees.i64(0)), stamp));
  TRY_VOID(tx.commit());
  // Read after the commit, with the same now as the stamps, so the elapsed time in the answer does
  // not include the time spent here.
  return reread(c, session.id, m.id, now);
}

// The shared entry check of pause and resume: a meeting without a capture, or with a stopped
// newest one, is a conflict. The state returned may still be an unknown word, which the callers
// test for.
Result<CaptureView> open_capture(const LockedConn& conn, const Session& session, std::string_view meeting_id,
                                 Instant now) {
  Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  auto view = TRY(latest(conn, session.id, m.id, now));
  if (!view) return std::unexpected(AppError::conflict("Não há gravação aberta."));
  if (view->state == "stopped") return std::unexpected(AppError::conflict("A gravação já terminou."));
  return std::move(*view);
}

Result<CaptureView> pause(core::Store store, const Session& session, std::string_view meeting_id) {
  const Instant now = store.now();
  const std::string stamp = domain::time::stamp(now);
  auto c = store.conn();
  c.changes(kept::Key::account(session.id));
  CaptureView open = TRY(open_capture(c, session, meeting_id, now));
  if (open.state == "paused") return std::unexpected(AppError::conflict(std::string(kSameState)));
  if (open.state != "recording") return std::unexpected(unknown_state(open.state));
  // Only the start of the pause is written. The counted pauses grow at the resume or the stop,
  // while elapsed_ms meanwhile ends at this instant.
  TRY(c->execute(
      "UPDATE captures SET state = 'paused', paused_at = ?1 WHERE id = ?2 AND owner_id = ?3 AND state = 'recording'",
      {stamp, open.id, session.id}));
  return reread(c, session.id, open.meeting_id, now);
}

Result<CaptureView> resume(core::Store store, const Session& session, std::string_view meeting_id) {
  const Instant now = store.now();
  auto c = store.conn();
  c.changes(kept::Key::account(session.id));
  CaptureView open = TRY(open_capture(c, session, meeting_id, now));
  if (open.state == "recording") return std::unexpected(AppError::conflict(std::string(kSameState)));
  if (open.state != "paused") return std::unexpected(unknown_state(open.state));
  // Adds the finished pause to the total and clears its start; left in place, it would keep
  // elapsed_ms frozen. Paused at 60 s and resumed at 75 s, the total grows by 15000 ms and the
  // elapsed time goes on from 60000.
  TRY(c->execute(
      "UPDATE captures SET state = 'recording', paused_at = NULL, paused_ms = paused_ms + ?1 WHERE id = ?2 AND "
      "owner_id = ?3 AND state = 'paused'",
      {ms_since(open.paused_at, now), open.id, session.id}));
  return reread(c, session.id, open.meeting_id, now);
}

// Ends the newest capture and queues its transcription. Calling it again is allowed: it answers
// Already, and if the caller now says that all audio was sent, it also ends the wait for late
// audio.
Result<Stopped> stop(Recorder recorder, const Session& session, std::string_view meeting_id, const StopAsk& asked) {
  const Instant now = recorder.now();
  const std::string stamp = domain::time::stamp(now);
  Stopped outcome = Stopped::Queued;
  {
    auto c = recorder.conn();
    c.changes(kept::Key::account(session.id));
    auto tx = TRY(db::Transaction::begin(*c));
    Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
    auto view = TRY(latest(c, session.id, m.id, now));
    // A caller that names a capture stops only that one; if a different capture is the newest,
    // nothing is touched.
    if (!view || (asked.capture_id && *asked.capture_id != view->id))
      return std::unexpected(AppError::conflict("Não há gravação para parar."));
    if (view->state == "stopped") {
      // Nothing is written (the transaction rolls back) unless the wait for late audio ends.
      if (!asked.all_sent || !TRY(end_wait(c, m, view->id, stamp))) return Stopped::Already;
      TRY_VOID(tx.commit());
      outcome = Stopped::Already;
    } else {
      if (view->state != "paused" && view->state != "recording") return std::unexpected(unknown_state(view->state));
      auto last = TRY(c->query_one("SELECT max(uploaded_at) FROM audio_chunks WHERE capture_id = ?1", {view->id}));
      std::optional<Instant> last_chunk;
      // With no chunk yet, or an unparsable time, this stays empty and the late-audio rule decides
      // without it.
      if (auto at = last.opt_text(0)) last_chunk = domain::time::parse_rfc3339(*at);
      const bool arriving = domain::late_audio::may_still_arrive(last_chunk, now, asked.all_sent);
      outcome = arriving ? Stopped::Arriving : Stopped::Queued;

      // A running pause, and what was counted past the press of the stop, are pauses.
      std::int64_t unrecorded = ms_since(view->paused_at, now);
      // Started at 0 s and pressed at 60000 ms, a stop handled at 65 s adds 5000, so the length
      // comes out as 60000. With a running pause nothing is counted twice, because elapsed_ms
      // already ends where that pause began. A press later than the elapsed time adds nothing.
      if (asked.at_ms) unrecorded += std::max<std::int64_t>(elapsed_ms(*view, now) - *asked.at_ms, 0);
      // The pause start is cleared because its time has just gone into the total. From here
      // elapsed_ms measures up to the stop and no longer changes with now.
      TRY(c->execute(
          "UPDATE captures SET state = 'stopped', stopped_at = ?1, paused_at = NULL, paused_ms = paused_ms + ?2 WHERE "
          "id = ?3 AND state <> 'stopped'",
          {stamp, unrecorded, view->id}));
      // end_wait looks for exactly this arriving text when it switches the detail to queued, so
      // both must use the same constant.
      TRY_VOID(app::set_status(c, m, MeetingStatus::Processing, false, std::string(arriving ? kAudioArriving : kQueued),
                               stamp));
      // The job is found again by this key in end_wait, in wait_again and in kCaptureForChunk,
      // which spells the prefix out in SQL. All must agree, or a late chunk would see no job and
      // count the transcription as begun.
      const std::string key = transcribe_key(view->id);
      TRY(jobs::enqueue(*c, session.id, m.id, "transcribe", key, nlohmann::json{{"capture_id", view->id}}, stamp));
      // Audio recorded before the stop may still come: the transcription waits for it.
      if (arriving) TRY(jobs::set_due(*c, key, domain::time::stamp(now + domain::late_audio::kWindow)));
      TRY_VOID(app::audit(c, session.id, m.id, "capture.stopped", fmt::format("chunks={}", view->chunks), stamp));
      TRY_VOID(tx.commit());
    }
  }
  // Comes after the block, so the job is committed and the connection released before anyone is
  // woken. A repeated stop that changed nothing has already returned.
  recorder.wake.notify();
  return outcome;
}

// ---- chunk upload ----

std::string_view outcome_word(ChunkOutcome outcome) { return outcome == ChunkOutcome::Stored ? "Stored" : "Duplicate"; }

// The text is copied into the error first and moved into the field afterwards; in the reverse
// order the error would be built from a moved-from string.
UploadError UploadError::storage_failed(std::string text) {
  UploadError e(AppError::internal(text));
  e.unsaved = std::move(text);
  return e;
}

// The flag lets the caller tell this conflict from the others without comparing message texts.
UploadError UploadError::recorded_after_stop() {
  UploadError e(AppError::conflict(std::string(kAfterStop)));
  e.after_stop = true;
  return e;
}

namespace {

// The row of an uploaded chunk, as its insert writes it.
struct ChunkRow {
  std::string id;
  // The view fields borrow from the caller's arguments, so a row must not outlive the upload that
  // built it. The meeting id is owned, because it comes from a Meeting that lives only in an inner
  // block.
  std::string_view capture_id;
  std::string meeting_id;
  std::string_view owner_id;
  std::int64_t seq = 0;
  std::int64_t offset_ms = 0;
  std::string object_key;
  // The size of the audio kept, after any cut and before sealing.
  std::int64_t byte_len = 0;
  // The hash of the whole body as it was sent, even when only a part is stored, so a repeat of the
  // same upload is still recognised.
  std::string sha256;
  std::string_view content_type;
};

// What the insert of an uploaded chunk came to, and whether its capture had stopped.
struct Inserted {
  // Only Done has committed a row. SeqTaken means that the number already has one, Ended that the
  // capture is gone or closed to late audio, and AfterStop that the chunk was recorded past the
  // stop.
  enum What { Done, SeqTaken, Ended, AfterStop } what;
  bool stopped = false;
};

// Inserts the chunk's row, in one transaction with the look at its capture that decides it: an
// open capture takes it, a stopped one when its verdict is still Take (and then a transcription
// that waits for late audio waits again).
Result<Inserted> insert_chunk(core::Store store, const ChunkRow& row) {
  // A fresh clock reading: sealing and storing took time since the upload's first look, and the
  // capture may have stopped or its window closed meanwhile.
  const Instant now = store.now();
  const std::string uploaded_at = domain::time::stamp(now);
  auto c = store.conn();
  c.changes(kept::Key::account(row.owner_id));
  auto tx = TRY(db::Transaction::begin(*c));
  auto capture = TRY(capture_for_chunk(*c, row.capture_id, row.meeting_id, row.owner_id, now));
  if (!capture) return Inserted{Inserted::Ended};
  if (capture->stopped) {
    switch (
        domain::late_audio::verdict(row.offset_ms, capture->stopped_ms, capture->last, now, capture->transcribing)) {
      case domain::late_audio::Verdict::AfterStop: return Inserted{Inserted::AfterStop, true};
      case domain::late_audio::Verdict::Closed: return Inserted{Inserted::Ended, true};
      case domain::late_audio::Verdict::Take: break;
    }
  }
  const std::int64_t inserted =
      TRY(c->execute(kInsertChunk, {row.id, row.capture_id, row.meeting_id, row.owner_id, row.seq, row.offset_ms,
                                    row.object_key, row.byte_len, row.sha256, row.content_type, uploaded_at}));
  // The insert does nothing when the capture already has this seq, so a count of 0 means that
  // another upload was first.
  if (inserted != 1) return Inserted{Inserted::SeqTaken, capture->stopped};
  // In the same transaction as the row, so the transcription's wait is extended exactly when the
  // late chunk is in.
  if (capture->stopped) TRY_VOID(wait_again(c, row.capture_id, now));
  TRY_VOID(tx.commit());
  return Inserted{Inserted::Done, capture->stopped};
}

}  // namespace

// Goes from cheap to costly: limit, format and ranges, a look at the capture, then sealing,
// storing and the row. The object is written before its row, so a committed row has its object in
// storage; a failed insert is followed by removing the object.
UploadResult upload(Recorder recorder, const Session& session, std::string_view meeting_id, std::string_view capture_id,
                    std::int64_t seq, const Chunk& chunk) {
  // The limit is per user, across captures, and is asked before anything else, so repeats and
  // invalid chunks are held to it too.
  TRY_VOID(recorder.limiter.check("chunk:" + session.id, kUploadLimit, kUploadWindowSeconds, recorder.now()));
  auto type = domain::audio_type(chunk.content_type);
  if (!type) return std::unexpected(AppError::invalid("Formato de áudio não aceito."));
  if (chunk.body.empty() || chunk.body.size() > kMaxChunkBytes)
    return std::unexpected(AppError::invalid("O trecho de áudio está vazio ou passou de 2 MB."));
  if (seq < 0 || seq > kMaxSeq || chunk.offset_ms < 0 || chunk.offset_ms > kMaxOffsetMs)
    return std::unexpected(AppError::invalid("Número de trecho fora do limite."));

  // The empty slots are the meeting id, the object key and the size. They are filled once the
  // meeting is known and the audio has been cut.
  ChunkRow row{app::new_id(), capture_id, {}, session.id, seq, chunk.offset_ms, {}, 0, crypto::sha256_hex(chunk.body),
               *type};
  // What is stored: the body, or its part recorded before the capture's stop.
  std::span<const std::uint8_t> audio = chunk.body;
  // Declared outside the block because the audio span may point into it until the sealing is done.
  std::vector<std::uint8_t> cut;
  {
    const Instant now = recorder.now();
    auto c = recorder.conn();
    Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
    auto capture = TRY(capture_for_chunk(*c, capture_id, m.id, session.id, now));
    if (!capture) return std::unexpected(AppError::not_found());
    // Checked before the verdict on late audio, so a browser repeating a chunk that was already
    // stored gets Duplicate even when the capture takes nothing more. The same number with other
    // bytes is a conflict.
    if (auto stored = TRY(c->query_opt(kStoredSha, {capture_id, seq}))) {
      if (stored->text(0) == row.sha256) return Taken{ChunkOutcome::Duplicate, capture->stopped};
      return std::unexpected(AppError::conflict(std::string(kOtherBytes)));
    }
    if (capture->stopped) {
      switch (domain::late_audio::verdict(chunk.offset_ms, capture->stopped_ms, capture->last, now,
                                          capture->transcribing)) {
        case domain::late_audio::Verdict::AfterStop: return std::unexpected(UploadError::recorded_after_stop());
        case domain::late_audio::Verdict::Closed:
          return std::unexpected(AppError::conflict(std::string(kStoppedChunk)));
        case domain::late_audio::Verdict::Take: break;
      }
      // Only WAV is cut at the stop. With a stop at 60000 ms and a chunk starting at 58000, the
      // first 2000 ms are asked for. If no cut comes back, the whole body is stored, as for the
      // other formats.
      if (*type == "audio/wav")
        if (auto first = domain::wav_first_ms(chunk.body, capture->stopped_ms - chunk.offset_ms)) {
          cut = std::move(*first);
          audio = cut;
        }
    }
    row.meeting_id = m.id;
    row.object_key = chunk_key(session.id, m.id, capture_id, seq, row.id);
    row.byte_len = static_cast<std::int64_t>(audio.size());
  }

  // Sealing and storing happen without the lock.
  auto sealed = TRY(crypto::seal(recorder.key, chunk_seal_label(row.id), audio));
  if (auto put = recorder.storage.put(row.object_key, sealed); !put) {
    // Only a full disk is also reported to the disk watch; every storage failure gets the same
    // kind of error below.
    if (put.error().local == outbound::ProviderError::Local::NoRoom) {
      logging::warn("tallyroom::capture", "an audio chunk was refused: the disk of the audio has no room left",
                    {{"meeting", row.meeting_id}, {"seq", static_cast<long long>(seq)}});
      recorder.disk.ran_out(disk::Lost::Audio, recorder.now());
    }
    // The store's sentence goes inside this one without its own full stop.
    std::string reason = put.error().safe_message();
    if (reason.ends_with('.')) reason.pop_back();
    return std::unexpected(
        UploadError::storage_failed(fmt::format("O áudio não foi salvo: {}. O navegador tenta de novo.", reason)));
  }
  // Reported as soon as the object is stored, whatever becomes of its row.
  recorder.disk.audio_stored();

  auto inserted = insert_chunk(recorder, row);
  if (inserted && inserted->what == Inserted::Done) return Taken{ChunkOutcome::Stored, inserted->stopped};

  // No row points at the object: another upload of this seq won, the capture no longer takes the
  // chunk, or the insert failed. The object goes again so that nothing is left that no deletion
  // finds.
  discard_object(recorder, row.object_key);
  // A failed insert keeps its own error, even if the removal of the object failed too, which is
  // only logged.
  if (!inserted) return std::unexpected(inserted.error());
  if (inserted->what == Inserted::AfterStop) return std::unexpected(UploadError::recorded_after_stop());
  // Reached when the seq was taken or the capture no longer takes chunks. The stored hash decides:
  // no row means that the recording has ended, equal bytes make this a duplicate, and other bytes
  // a conflict.
  auto c = recorder.conn();
  auto stored = TRY(c->query_opt(kStoredSha, {capture_id, seq}));
  if (!stored) return std::unexpected(AppError::conflict(std::string(kStoppedChunk)));
  if (stored->text(0) == row.sha256) return Taken{ChunkOutcome::Duplicate, inserted->stopped};
  return std::unexpected(AppError::conflict(std::string(kOtherBytes)));
}

// ---- progress ----

std::string to_json(const Progress& p) {
  nlohmann::ordered_json doc;
  doc["status"] = p.status;
  doc["detail"] = p.detail ? nlohmann::ordered_json(*p.detail) : nlohmann::ordered_json(nullptr);
  doc["transcribed"] = p.transcribed;
  doc["total"] = p.total;
  doc["regenerating"] = p.regenerating;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads the meeting's status and counts chunks over all its captures. A meeting that has no chunks
// gives 0 of 0.
Result<Progress> progress(core::Store store, const Session& session, std::string_view meeting_id) {
  auto c = store.conn();
  Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
  // Counting the column skips nulls, so the second number is the chunks already transcribed: with
  // 10 chunks and 4 stamped, the row is 10 and 4.
  auto counts =
      TRY(c->query_one("SELECT count(*), count(transcribed_at) FROM audio_chunks WHERE meeting_id = ?1", {m.id}));
  // Counts regeneration jobs still to finish, a waiting retry included; jobs in any other state
  // drop out.
  auto regenerating = TRY(c->query_one(
      "SELECT count(*) FROM jobs WHERE meeting_id = ?1 AND owner_id = ?2 AND kind = 'regenerate' AND state IN "
      "('pending', 'running', 'retrying')",
      {m.id, session.id}));
  // The two counts go in swapped, since the query gives the total first and the struct takes the
  // transcribed number first.
  return Progress{std::string(m.status.word()), m.status_detail, counts.i64(1), counts.i64(0), regenerating.i64(0)};
}

}  // namespace capture
