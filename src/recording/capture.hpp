// Recording: the capture sessions of a meeting (start after consent, pause, resume, stop), the
// upload of its audio chunks into storage, the banner of a recording in progress, and the
// progress counters that the meeting page polls.
//
// Operations that take the store read the clock first, then take the connection lock for their
// unit of work; the caller must not hold the lock. Readers that take the connection require the
// caller to hold it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "domain/time.hpp"
#include "store/db.hpp"

namespace core {
class Limiter;
class Notifier;
struct Session;
}  // namespace core
namespace disk {
class Report;
}  // namespace disk
namespace providers::storage {
class Storage;
}  // namespace providers::storage

namespace capture {

// What recording uses beyond the store: where the audio is kept, the bound on each person's
// uploads, the job worker's wake-up (a stop queues work) and the report of what failed for lack of
// room on the disk. The start fills it from the App (App::recorder).
struct Recorder : core::Store {
  const providers::storage::Storage& storage;
  core::Limiter& limiter;
  core::Notifier& wake;
  disk::Report& disk;
};

// What the meeting stores as the consent statement that the owner confirmed.
inline constexpr std::string_view kConsentStatement = "v1";
// The sentence of that statement, which the owner ticks before recording.
inline constexpr std::string_view kConsentSentence =
    "Eu avisei todas as pessoas desta reunião que ela será gravada e transcrita, e cada uma concordou.";
// The most chunk uploads of one user in one window of kUploadWindowSeconds.
inline constexpr std::uint32_t kUploadLimit = 240;
inline constexpr std::int64_t kUploadWindowSeconds = 60;
// Bounds of an accepted chunk.
inline constexpr std::size_t kMaxChunkBytes = 2'000'000;
inline constexpr std::int64_t kMaxSeq = 1999;
inline constexpr std::int64_t kMaxOffsetMs = 21'600'000;

// The associated data that binds a sealed chunk object to its `audio_chunks` row: a fixed label,
// ":" and the chunk id. The upload seals with it; transcription and downloads open with it.
std::string chunk_seal_label(std::string_view chunk_id);

// The object key of a chunk: "audio/{owner}/{meeting}/{capture}/{seq:04}-{first 8 of chunk id}.bin".
std::string chunk_key(std::string_view owner_id, std::string_view meeting_id, std::string_view capture_id,
                      std::int64_t seq, std::string_view chunk_id);

// The key prefixes under which every chunk object of a meeting, or of one of its captures, lies:
// "audio/{owner}/{meeting}/" and "audio/{owner}/{meeting}/{capture}/".
std::string audio_prefix(std::string_view owner_id, std::string_view meeting_id);
std::string audio_prefix(std::string_view owner_id, std::string_view meeting_id, std::string_view capture_id);

// The newest capture of a meeting as every caller sees it.
struct CaptureView {
  std::string id;
  std::string meeting_id;
  std::string state;  // "recording", "paused" or "stopped"
  std::string started_at;
  std::optional<std::string> paused_at;
  std::int64_t paused_ms = 0;
  std::optional<std::string> stopped_at;
  std::string consent_at;
  std::int64_t chunks = 0;          // uploaded chunks of the capture
  std::int64_t next_seq = 0;        // highest sequence number + 1, or 0 without chunks
  std::int64_t next_offset_ms = 0;  // elapsed_ms when the view was read
};

// The view as a JSON object with exactly its eleven keys, in field order (absent values null).
std::string to_json(const CaptureView& view);

// Recorded milliseconds at `now`: (stopped_at, else paused_at, else now; now when the chosen
// text does not parse) minus started_at minus paused_ms, whole milliseconds, never below 0;
// 0 when started_at does not parse.
std::int64_t elapsed_ms(const CaptureView& view, domain::time::Instant now);

// The newest capture of the owner's meeting (latest started_at), or nothing; next_offset_ms is
// its elapsed time at `now`.
base::Result<std::optional<CaptureView>> latest(const core::LockedConn& conn, std::string_view owner_id,
                                                std::string_view meeting_id, domain::time::Instant now);

// The recording-banner data that every signed-in page shows while the owner records.
struct LiveBanner {
  std::string meeting_id;
  std::string meeting_title;
  std::string state;       // "recording" or "paused"
  std::string started_at;  // stored instant text
  std::int64_t paused_ms = 0;
  std::int64_t elapsed_ms = 0;  // recorded milliseconds at `now`
};

// The banner of the owner's most recently updated meeting in status live with its newest
// capture, or nothing when the owner records nothing (a live meeting without a capture gives
// nothing too). `now` is the current instant (for the elapsed time).
base::Result<std::optional<LiveBanner>> live_for(const core::LockedConn& conn, std::string_view owner_id,
                                                 domain::time::Instant now);

// The owner's banner at `now` (live_for), or nothing when the owner records nothing or it cannot be
// read. Most of the time nothing records: that nothing does is kept (kept::Memory) while the
// owner's rows do not change (a recording that starts changes them); a banner is read each time,
// its clock moving. `on`, when given, gains what the answer holds by: a banner, or a read that
// failed, never holds.
std::optional<LiveBanner> banner(core::Store store, std::string_view owner_id, domain::time::Instant now,
                                 kept::Basis* on = nullptr);

// Starts the one recording of a draft meeting: requires the consent phrase ticked (checked before
// anything else: Invalid "Confirme a frase de consentimento antes de gravar."), a draft (Conflict
// "Esta reunião já foi gravada. Crie outra nota para uma nova gravação.") and every attendee's
// consent (Invalid "Falta confirmar o consentimento de: {names}."). In one transaction: the
// meeting's consent stamp, live, a recording capture and the audit row "capture.started".
base::Result<CaptureView> start(core::Store store, const core::Session& session, std::string_view meeting_id,
                                bool consent);

// Pauses the open capture. Conflict "Não há gravação aberta." without a capture, "A gravação já
// terminou." after the stop, "A gravação já está nesse estado." when paused.
base::Result<CaptureView> pause(core::Store store, const core::Session& session, std::string_view meeting_id);

// Resumes the paused capture, adding the pause to paused_ms; refusals as pause ("A gravação já
// está nesse estado." while recording).
base::Result<CaptureView> resume(core::Store store, const core::Session& session, std::string_view meeting_id);

// The meeting's words while its stopped recording waits for audio recorded before the stop.
inline constexpr std::string_view kAudioArriving =
    "Ainda está chegando o áudio gravado em outra aba ou aparelho; a transcrição começa quando ele chegar.";
// Its words once the transcription is queued.
inline constexpr std::string_view kQueued = "Na fila para transcrever.";

// A stop as it was asked for.
struct StopAsk {
  // The browser that recorded the capture stops it, and every chunk it held is stored.
  bool all_sent = false;
  // The capture the stop was pressed for, when the browser names it: a stop that the browser kept
  // and posts later ends that capture and no other.
  std::optional<std::string> capture_id;
  // The recording's length when the stop was pressed, from the tab that recorded it: what the
  // capture counts after that (the stop on its way, or kept in the browser until a later page of
  // hers posts it) is no part of the recording.
  std::optional<std::int64_t> at_ms;

  // The stop of the browser that recorded the capture, with every chunk stored.
  static StopAsk all_stored() {
    StopAsk asked;
    asked.all_sent = true;
    return asked;
  }
};

// What a stop came to: the transcription queued, queued to wait for audio recorded before the
// stop that may still come (the meeting says kAudioArriving), or the capture stopped already.
enum class Stopped { Queued, Arriving, Already };

// Stops the newest capture (a running pause counts as paused), moves the meeting to processing,
// queues its transcribe job and writes "capture.stopped", in one transaction; then wakes the
// worker. With `at_ms`, the recording ends there: the time the capture counted past it (never
// more than it counted) is added to its pauses. `all_sent`: every chunk is stored. Otherwise,
// when a chunk came within the late-audio window, audio recorded before the stop may still be on
// its way from another tab or device: the job waits for it (see upload), Arriving. Already when
// it was stopped already: nothing is written then, unless `all_sent` ends the wait of its
// transcription (due at once, kQueued). Conflict "Não há gravação para parar." without a capture,
// or when the newest is not the one `capture_id` names.
base::Result<Stopped> stop(Recorder recorder, const core::Session& session, std::string_view meeting_id,
                           const StopAsk& asked);

// The newest capture of the session owner's meeting while it is open: NotFound for a meeting
// that is not the owner's (or is being deleted), Conflict "Não há gravação aberta." without a
// capture and "A gravação já terminou." once it stopped.
base::Result<CaptureView> open_capture(const core::LockedConn& conn, const core::Session& session,
                                       std::string_view meeting_id, domain::time::Instant now);

// ---- chunk upload ----

// An accepted upload: this request stored the chunk, or the same bytes were there already.
enum class ChunkOutcome { Stored, Duplicate };

// An accepted upload and whether its capture has stopped (the chunk was recorded before the
// stop): the tab that sent it then ends its wait once it has sent all it holds.
struct Taken {
  ChunkOutcome outcome = ChunkOutcome::Stored;
  bool stopped = false;
};

// "Stored" or "Duplicate", the JSON value of "result".
std::string_view outcome_word(ChunkOutcome outcome);

// Why an upload was not accepted. `error` is the refusal (or database failure) to answer; when
// the storage write failed, `unsaved` holds "O áudio não foi salvo: {}. O navegador tenta de
// novo." filled with the store's sentence without its own full stop (such as "O disco do servidor
// está cheio"), and the answer must be a status the browser retries (`error` is then Internal
// with the same text, for callers without HTTP).
// A chunk that begins at or after its capture's stop is no part of the recording: `after_stop`,
// with `error` Conflict kAfterStop, answered 410 (the browser drops it and tells no loss).
struct UploadError {
  base::AppError error;
  std::optional<std::string> unsaved;
  bool after_stop = false;

  UploadError(base::AppError e) : error(std::move(e)) {}
  static UploadError storage_failed(std::string text);
  static UploadError recorded_after_stop();
};

inline constexpr std::string_view kAfterStop = "Este trecho foi gravado depois da parada e fica fora da gravação.";

using UploadResult = std::expected<Taken, UploadError>;

// One chunk as received.
struct Chunk {
  std::string_view content_type;  // the Content-Type text; empty when absent or not visible ASCII
  std::int64_t offset_ms = -1;    // -1 when the offset is missing or not an integer
  std::span<const std::uint8_t> body;
};

// Accepts one audio chunk of the capture for the signed-in user (session and CSRF already
// checked), in this order: rate limit "chunk:{user}" (240 per 60 s), media type ("Formato de
// áudio não aceito."), 1..2,000,000 bytes ("O trecho de áudio está vazio ou passou de 2 MB."),
// seq 0..1999 and offset 0..21,600,000 ("Número de trecho fora do limite."), the meeting and the
// capture (NotFound), the same seq stored before (same SHA-256: Duplicate; other bytes: Conflict
// "Esse trecho já chegou com outro conteúdo."), a stopped capture's verdict on a late chunk
// (domain::late_audio: after the stop, recorded_after_stop; too late, Conflict "A gravação já
// terminou. Este trecho não entrou."; a WAV chunk that runs past the stop is cut there). Then,
// without the lock, seals and stores the object, and inserts the row in one transaction only
// while the capture takes it (open, or stopped and the verdict still Take) and the seq is free; a
// late chunk taken makes a transcription that waits for late audio wait the window again. An
// object that ends up without its row is deleted again. A store whose disk had no room for the
// object is told (Recorder::disk) as well as answered.
UploadResult upload(Recorder recorder, const core::Session& session, std::string_view meeting_id,
                    std::string_view capture_id, std::int64_t seq, const Chunk& chunk);

// ---- progress of the work on a meeting ----

// What the meeting page polls.
struct Progress {
  std::string status;                 // the stored status word
  std::optional<std::string> detail;  // status_detail as stored
  std::int64_t transcribed = 0;       // chunks with a transcript
  std::int64_t total = 0;             // all chunks of the meeting
  std::int64_t regenerating = 0;      // regenerate jobs pending, running or retrying
};

// The JSON object {"status", "detail", "transcribed", "total", "regenerating"}.
std::string to_json(const Progress& progress);

// The progress of the owner's meeting under one hold of the lock; NotFound for a meeting that is
// not the owner's or is being deleted.
base::Result<Progress> progress(core::Store store, const core::Session& session, std::string_view meeting_id);

}  // namespace capture
