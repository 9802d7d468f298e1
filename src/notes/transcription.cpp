#include "notes/transcription.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/notifier.hpp"
#include "domain/text.hpp"
#include "jobs/queue.hpp"
#include "providers/speech.hpp"
#include "providers/storage.hpp"
#include "recording/capture.hpp"

using base::Result;
using core::Meeting;

namespace transcription {

namespace {

// The associated-data label of sealed transcript texts; never changes, or stored segments stop
// opening.
constexpr std::string_view kSegmentLabel = "transcript-segment";

}  // namespace

std::string segment_seal_label(std::string_view segment_id) { return fmt::format("{}:{}", kSegmentLabel, segment_id); }

}  // namespace transcription

namespace jobs {

namespace {

using domain::text::first_chars;
using providers::speech::Heard;

constexpr std::string_view kTarget = "tallyroom::jobs";
constexpr std::size_t kMeetingTextLimit = 300;

constexpr std::string_view kPendingChunks =
    "SELECT id, seq, offset_ms, object_key, content_type FROM audio_chunks\n"
    "             WHERE capture_id = ?1 AND owner_id = ?2 AND transcribed_at IS NULL ORDER BY seq";
constexpr std::string_view kTotal = "SELECT count(*) FROM audio_chunks WHERE capture_id = ?1";
constexpr std::string_view kDeletionWish = "SELECT delete_audio_after_transcript FROM users WHERE id = ?1";
constexpr std::string_view kStorePiece =
    "INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
    "text_cipher, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (chunk_id, idx) DO NOTHING";
constexpr std::string_view kChunkDone = "UPDATE audio_chunks SET transcribed_at = ?1, last_error = NULL WHERE id = ?2";
constexpr std::string_view kProgress =
    "UPDATE meetings SET status_detail = ?1, updated_at = ?2 WHERE id = ?3 AND status = 'processing'";
constexpr std::string_view kAudioDeleted = "UPDATE audio_chunks SET audio_deleted_at = ?1 WHERE id = ?2";
constexpr std::string_view kCaptureAudioDeleted =
    "UPDATE audio_chunks SET audio_deleted_at = ?1 WHERE capture_id = ?2 AND transcribed_at IS NOT NULL AND "
    "audio_deleted_at IS NULL";
constexpr std::string_view kChunkFailed = "UPDATE audio_chunks SET last_error = ?1 WHERE id = ?2";
constexpr std::string_view kFailureText =
    "UPDATE meetings SET status_detail = ?1 WHERE id = ?2 AND status = 'processing'";
constexpr std::string_view kHandOver =
    "UPDATE meetings SET status_detail = 'Escrevendo o rascunho do resumo.' WHERE id = ?1 AND status = 'processing'";
struct PendingChunk {
  std::string id;
  std::int64_t seq = 0;
  std::int64_t offset_ms = 0;
  std::string object_key;
  std::string content_type;
};

// What a run reads once at its start.
struct Plan {
  Meeting meeting;
  std::vector<PendingChunk> pending;
  std::int64_t total = 0;
  bool delete_audio = false;
};

// One piece as stored, or nothing when its text is blank.
struct Piece {
  std::string text;
  std::string speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

std::optional<Piece> piece_of(const Heard& heard) {
  std::string text = first_chars(domain::text::clean(heard.text), transcription::kMaxText);
  if (text.empty()) return std::nullopt;
  std::string speaker = first_chars(domain::text::line(heard.speaker), transcription::kMaxSpeaker);
  if (speaker.empty()) speaker = transcription::kDefaultSpeaker;
  const std::int64_t start = std::max<std::int64_t>(heard.start_ms, 0);
  return Piece{std::move(text), std::move(speaker), start, std::max(heard.end_ms, start)};
}

// The run's meeting and chunks; nothing when the meeting is gone or no longer processing.
Result<std::optional<Plan>> plan_run(core::Store store, const ClaimedJob& job, std::string_view capture_id) {
  auto c = store.conn();
  auto meeting = TRY(processing_meeting(*c, job));
  if (!meeting || meeting->status != core::MeetingStatus::Processing) return std::optional<Plan>();
  Plan plan{std::move(*meeting), {}, 0, false};
  for (const auto& r : TRY(c->query(kPendingChunks, {capture_id, plan.meeting.owner_id})))
    plan.pending.push_back(PendingChunk{r.text(0), r.i64(1), r.i64(2), r.text(3), r.text(4)});
  plan.total = TRY(c->query_one(kTotal, {capture_id})).i64(0);
  auto wish = TRY(c->query_opt(kDeletionWish, {plan.meeting.owner_id}));
  plan.delete_audio = wish && wish->i64(0) == 1;
  return std::optional<Plan>(std::move(plan));
}

// Reads, opens and transcribes one chunk, then stores its pieces and marks it done in one
// transaction. Any failure is the chunk's failure.
JobResult transcribe_chunk(Transcriber transcriber, const Meeting& meeting, const PendingChunk& chunk) {
  auto object = transcriber.storage.get(chunk.object_key);
  if (!object) {
    if (object.error().status == 404)
      return std::unexpected(JobError::permanent("O áudio deste trecho não existe mais."));
    return std::unexpected(JobError(object.error()));
  }
  auto audio = crypto::open(transcriber.key, capture::chunk_seal_label(chunk.id), *object);
  if (!audio) return std::unexpected(JobError::permanent("O áudio deste trecho não pôde ser lido."));

  const providers::speech::Clip clip{*audio, chunk.content_type, std::string(transcription::kLanguage), chunk.seq,
                                     chunk.offset_ms};
  auto heard = providers::speech::transcribe(transcriber.speech, clip);
  if (!heard) return std::unexpected(JobError(heard.error()));

  const std::string now = transcriber.now_stamp();
  auto c = transcriber.conn();
  auto tx = TRY(db::Transaction::begin(*c, false));
  const std::size_t count = std::min(heard->size(), transcription::kMaxPieces);
  for (std::size_t idx = 0; idx < count; ++idx) {
    auto piece = piece_of((*heard)[idx]);
    if (!piece) continue;  // the position still counts
    const std::string id = app::new_id();
    auto cipher =
        TRY(crypto::seal(transcriber.key, transcription::segment_seal_label(id), crypto::bytes_of(piece->text)));
    TRY(c->execute(kStorePiece, {id, meeting.id, meeting.owner_id, chunk.id, static_cast<std::int64_t>(idx),
                                 piece->start_ms, piece->end_ms, piece->speaker, db::Blob(std::move(cipher)), now}));
  }
  TRY(c->execute(kChunkDone, {now, chunk.id}));
  TRY_VOID(tx.commit());
  return {};
}

// Records a chunk's failure on the chunk and, while it is processing, on the meeting.
JobResult chunk_failed(core::Store store, const Meeting& meeting, const PendingChunk& chunk, std::int64_t total,
                       JobError error) {
  auto c = store.conn();
  TRY(c->execute(kChunkFailed, {error.message, chunk.id}));
  const std::string text =
      first_chars(fmt::format("Parou no trecho {} de {}: {}", chunk.seq + 1, total, error.message), kMeetingTextLimit);
  TRY(c->execute(kFailureText, {text, meeting.id}));
  return std::unexpected(std::move(error));
}

// Deletes a transcribed chunk's audio when the owner asked for it; a failure leaves the audio
// for the retention sweep.
Result<void> delete_audio(Transcriber transcriber, const PendingChunk& chunk, std::string_view at) {
  auto removed = transcriber.storage.remove(chunk.object_key);
  if (!removed) {
    logging::warn(kTarget, "audio delete deferred",
                  {{"chunk_id", chunk.id}, {"error", removed.error().safe_message()}});
    return {};
  }
  TRY(transcriber.conn()->execute(kAudioDeleted, {at, chunk.id}));
  return {};
}

// Once every chunk of the capture is transcribed and the owner asked for it, removes everything
// under the capture's key prefix: objects whose own deletion was deferred, and objects and
// temporary files that no row names (an upload cut short by a crash). A failure leaves them for
// the retention sweep and the meeting's deletion.
Result<void> delete_capture_audio(Transcriber transcriber, const Meeting& meeting, std::string_view capture_id) {
  auto removed = transcriber.storage.remove_prefix(capture::audio_prefix(meeting.owner_id, meeting.id, capture_id));
  if (!removed) {
    logging::warn(kTarget, "audio delete deferred",
                  {{"capture_id", std::string(capture_id)}, {"error", removed.error().safe_message()}});
    return {};
  }
  TRY(transcriber.conn()->execute(kCaptureAudioDeleted, {transcriber.now_stamp(), capture_id}));
  return {};
}

// The meeting's line says how far its transcription has come: a change of its owner's rows alone,
// made after each chunk, so that it ends no other account's kept reads.
Result<void> progress(Transcriber transcriber, const Meeting& meeting, std::int64_t done, std::int64_t total,
                      const std::string& now) {
  auto c = transcriber.conn();
  c.changes(kept::Key::account(meeting.owner_id));
  TRY(c->execute(kProgress, {fmt::format("Transcrito {} de {} trechos.", done, total), now, meeting.id}));
  return {};
}

}  // namespace

JobResult transcribe(Transcriber transcriber, const ClaimedJob& job) {
  const std::string capture_id = job.payload.text("capture_id");
  auto plan = TRY(plan_run(transcriber, job, capture_id));
  if (!plan) return {};
  const Meeting& meeting = plan->meeting;
  std::int64_t done = plan->total - static_cast<std::int64_t>(plan->pending.size());
  // The wait for audio recorded before a stop elsewhere has ended: the meeting says what it is now.
  if (meeting.status_detail == capture::kAudioArriving)
    TRY_VOID(progress(transcriber, meeting, done, plan->total, transcriber.now_stamp()));

  for (const PendingChunk& chunk : plan->pending) {
    // A long recording outlives the claim's lease; renewing it keeps another claim away.
    if (!TRY(renew_lease(transcriber, job))) {
      logging::warn(kTarget, "transcription stopped: claim no longer held", {{"job_id", job.id}});
      return std::unexpected(JobError("A transcrição continua em outra execução.", true));
    }
    if (auto result = transcribe_chunk(transcriber, meeting, chunk); !result)
      return chunk_failed(transcriber, meeting, chunk, plan->total, std::move(result.error()));

    ++done;
    const std::string now = transcriber.now_stamp();
    TRY_VOID(progress(transcriber, meeting, done, plan->total, now));
    if (plan->delete_audio) TRY_VOID(delete_audio(transcriber, chunk, now));
  }
  if (plan->delete_audio) TRY_VOID(delete_capture_audio(transcriber, meeting, capture_id));

  const std::string now = transcriber.now_stamp();
  {
    auto c = transcriber.conn();
    TRY(c->execute(kHandOver, {meeting.id}));
    TRY(enqueue(*c, meeting.owner_id, meeting.id, "summarize", "summarize:" + capture_id,
                nlohmann::json{{"capture_id", capture_id}}, now));
    transcriber.wake.notify();
  }
  return {};
}

}  // namespace jobs
