/*
 * Uploads audio chunks and checks that the answer, the audio_chunks row and the sealed object in
 * storage agree, whether a chunk is stored, repeated, refused or fails midway. The object is
 * written before its row, and when the row cannot be written the object is removed again, which is
 * why many tests end by comparing the objects on disk with the keys in the table. After a stop,
 * audio recorded before it may still come for a limited time, and the queued transcription waits
 * for it. The threaded tests run uploads against each other and against the stop to check the same
 * rules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

#include "app/app_parts.hpp"
#include "base/crypto.hpp"
#include "jobs/queue.hpp"
#include "providers/storage.hpp"
#include "recording/capture.hpp"
#include "support/recording_support.hpp"

using base::ErrorKind;

namespace {

using namespace std::chrono_literals;
using capture::ChunkOutcome;
using recording::World;

// An upload error carries the application error and, apart from it, an unsaved text for audio that
// storage failed to take. A refusal must leave that text empty, or the user would be told of a
// storage failure.
void expect_refused(const capture::UploadResult& r, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().unsaved);
  EXPECT_EQ(r.error().error.kind(), kind);
  EXPECT_EQ(r.error().error.display(), text);
}

TEST(ChunkUpload, StoredThenDuplicateAndOtherBytesConflict) {
  World w;
  auto [m, id] = w.recording();
  // The first chunk to arrive has number 3: uploads need not start at 0 or come without gaps.
  auto first = w.upload(m, id, 3, "chunk three");
  ASSERT_TRUE(first) << first.error().error.display();
  EXPECT_EQ(first->outcome, ChunkOutcome::Stored);
  // The same number with the same bytes is a success, so a browser that missed the first answer
  // can send the chunk again. The same number with other bytes is a conflict, and the stored audio
  // is not replaced.
  auto again = w.upload(m, id, 3, "chunk three");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ChunkOutcome::Duplicate);
  expect_refused(w.upload(m, id, 3, "other bytes"), ErrorKind::Conflict, "Esse trecho já chegou com outro conteúdo.");

  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 1);
  EXPECT_EQ(w.text("SELECT sha256 FROM audio_chunks"), crypto::sha256_hex(std::string_view("chunk three")));
  EXPECT_EQ(w.objects(), w.chunk_keys()) << "one object, the row's";
  EXPECT_EQ(capture::outcome_word(ChunkOutcome::Stored), "Stored");
  EXPECT_EQ(capture::outcome_word(ChunkOutcome::Duplicate), "Duplicate");
}

TEST(ChunkUpload, TheRowAndTheSealedObject) {
  World w;
  auto [m, id] = w.recording();
  const std::string audio = "RIFF....WAVEfmt plain audio bytes that must not be readable";
  // The content type comes with spaces, capitals and a parameter, and the row below holds it as
  // "audio/wav": trimmed, in lower case and without the parameter.
  ASSERT_TRUE(w.upload(m, id, 7, audio, " Audio/WAV ; codecs=1", 105000));
  auto row = w.t->conn()->query_one(
      "SELECT id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, content_type, uploaded_at, "
      "transcribed_at, audio_deleted_at, last_error FROM audio_chunks");
  ASSERT_TRUE(row);
  const std::string chunk_id = row->text(0);
  EXPECT_EQ(chunk_id.size(), 36u);
  EXPECT_EQ(row->text(1), m);
  EXPECT_EQ(row->text(2), w.owner.id);
  EXPECT_EQ(row->i64(3), 7);
  EXPECT_EQ(row->i64(4), 105000);
  // The key is built from owner, meeting and capture, then the number padded to four digits (7
  // gives 0007) and the first eight characters of the chunk's id. The id part keeps two uploads of
  // one number from writing to the same object.
  EXPECT_EQ(row->text(5), "audio/" + w.owner.id + "/" + m + "/" + id + "/0007-" + chunk_id.substr(0, 8) + ".bin");
  // byte_len is the length of the audio before sealing. The object read below is 28 bytes longer,
  // which is what the seal adds.
  EXPECT_EQ(row->i64(6), static_cast<std::int64_t>(audio.size()));
  EXPECT_EQ(row->text(8), "audio/wav");
  EXPECT_EQ(row->text(9), recording::kNow);
  EXPECT_TRUE(row->is_null(10) && row->is_null(11) && row->is_null(12));

  const std::string stored = testsupport::read_file(w.objects_dir() / row->text(5));
  EXPECT_EQ(stored.size(), audio.size() + 28);
  EXPECT_EQ(stored.find("plain audio"), std::string::npos) << "the object is sealed";
  // The label made from the chunk's id is part of the seal. Opening with the label of a fresh id
  // fails although the key is right, so an object cannot pass for another row's audio.
  auto opened = crypto::open(w.t->key, capture::chunk_seal_label(chunk_id), crypto::bytes_of(stored));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), audio);
  EXPECT_FALSE(crypto::open(w.t->key, capture::chunk_seal_label(app::new_id()), crypto::bytes_of(stored)))
      << "bound to its row";
  EXPECT_EQ(w.count("SELECT count(*) FROM audit_events WHERE action LIKE 'chunk%'"), 0);
}

TEST(ChunkUpload, RefusalsInTheirOrderAndTheBoundsThatPass) {
  World w;
  auto [m, id] = w.recording();
  // Exactly the largest size allowed. It is accepted as it stands in one case below and refused
  // with one byte more in another.
  const std::string big(capture::kMaxChunkBytes, 'x');
  // Cases that break several rules at once show the order of the checks by the message they get:
  // type first, then size, then number and offset. An offset of -1 stands for one that was not
  // sent. The bounds are tried on both sides: number 1999 passes and 2000 does not, and an offset
  // of six hours, 6 * 3600 * 1000 = 21600000 ms, passes while one millisecond more does not.
  struct Case {
    const char* why;
    std::string type;
    std::string body;
    std::int64_t seq;
    std::int64_t offset;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"no content type", "", "a", 0, 0, "Formato de áudio não aceito."},
      {"not audio", "text/plain", "a", 0, 0, "Formato de áudio não aceito."},
      {"unknown audio type", "audio/flac", "a", 0, 0, "Formato de áudio não aceito."},
      {"type before size", "text/plain", "", -1, -1, "Formato de áudio não aceito."},
      {"empty body", "audio/webm", "", 0, 0, "O trecho de áudio está vazio ou passou de 2 MB."},
      {"one byte too many", "audio/webm", big + "x", 0, 0, "O trecho de áudio está vazio ou passou de 2 MB."},
      {"size before seq", "audio/webm", "", 2000, 0, "O trecho de áudio está vazio ou passou de 2 MB."},
      {"seq below 0", "audio/webm", "a", -1, 0, "Número de trecho fora do limite."},
      {"seq 2000", "audio/webm", "a", 2000, 0, "Número de trecho fora do limite."},
      {"missing offset", "audio/webm", "a", 0, -1, "Número de trecho fora do limite."},
      {"offset past six hours", "audio/webm", "a", 0, 21'600'001, "Número de trecho fora do limite."},
      {"largest body", "audio/mpeg", big, 0, 0, std::nullopt},
      {"last seq and offset", "audio/ogg", "b", 1999, 21'600'000, std::nullopt},
      {"type with parameters", "audio/mp4;codecs=mp4a", "c", 5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = w.upload(m, id, c.seq, c.body, c.type, c.offset);
    if (c.refusal) expect_refused(r, ErrorKind::Invalid, *c.refusal);
    else EXPECT_TRUE(r && r->outcome == ChunkOutcome::Stored);
  }
  // The accepted cases use the numbers 0, 1999 and 5, so none is a duplicate of another. The
  // refused ones before them also used 0 and left no row in the way.
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 3);
}

TEST(ChunkUpload, MeetingAndCaptureMustBeTheUsers) {
  World w;
  auto [m, id] = w.recording();
  auto [m2, id2] = w.recording();
  // The capture exists and belongs to the same user, but to another meeting. Meeting and capture
  // must match, not just exist.
  expect_refused(w.upload(m, id2, 0, "a"), ErrorKind::NotFound, "Não encontrado.");
  expect_refused(w.upload(m, "no-capture", 0, "a"), ErrorKind::NotFound, "Não encontrado.");
  // Calls capture::upload itself so that the other user can be the one asking, with ids that are
  // right for the owner.
  auto data = recording::bytes("a");
  expect_refused(capture::upload(w.app().recorder(), w.other, m, id, 0, {"audio/wav", 0, data}), ErrorKind::NotFound,
                 "Não encontrado.");
  // Once the meeting is being deleted, no more audio may be added, even by its owner.
  ASSERT_TRUE(w.t->conn()->execute("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {m}));
  expect_refused(w.upload(m, id, 0, "a"), ErrorKind::NotFound, "Não encontrado.");
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 0);
  EXPECT_TRUE(w.objects().empty());
}

// A WAV file as the browser recorder writes it (16 kHz mono 16-bit PCM), `ms` long.
std::string recorder_wav(std::int64_t ms) {
  // 16000 samples a second of 2 bytes each make 32 bytes a millisecond, so 15000 ms give 480000
  // bytes of audio.
  const std::uint32_t data = static_cast<std::uint32_t>(ms * 32);
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    // WAV numbers are little-endian: the lowest byte goes first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The RIFF size counts what follows it: the 36 remaining header bytes and the audio. With the 8
  // bytes before that point the header is 44 bytes long.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  // The length is given because the bytes contain zeros, which would otherwise end the string.
  // They stand for format 1 (PCM) and one channel; the later pair is 2 bytes a frame and 16 bits a
  // sample.
  out += std::string("\x01\x00\x01\x00", 4);
  u32(16000);
  u32(32000);
  out += std::string("\x02\x00\x10\x00", 4);
  out += "data";
  u32(data);
  out += std::string(data, '\x11');
  return out;
}

// A capture recorded for 30 s, with its first chunk, then stopped from elsewhere a moment later:
// the audio recorded before the stop still comes, in order, and each case is one more upload.
TEST(ChunkUpload, AStoppedCaptureTakesTheAudioRecordedBeforeItsStopWhileItComes) {
  World w;
  auto [m, id] = w.recording();
  ASSERT_TRUE(w.upload(m, id, 0, "zero", "audio/wav", 0));
  w.t.clock->advance(30s);
  // A plain StopAsk does not say that all audio has been sent, unlike all_stored(), so the capture
  // goes on taking audio recorded before its end at 30 s.
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk{}));
  // The cases build on each other: the clock adds up and each taken chunk starts the two-minute
  // window anew. Chunk 2 comes 120 s after the stop but 119 s after chunk 1, so it still gets in,
  // and so does chunk 3 another 119 s later. After a full 120 s without a chunk the next is
  // refused, although it was recorded before the stop. An offset of 30000 is the stop itself and
  // already counts as after it.
  struct Case {
    const char* why;
    std::chrono::milliseconds later;  // the clock moves this much first
    std::int64_t seq;
    std::string body;
    std::int64_t offset;
    std::optional<ChunkOutcome> taken;  // none: refused with `refusal`
    std::string refusal = {};
  } cases[] = {
      {"a repeat of a chunk stored before the stop", 0s, 0, "zero", 0, ChunkOutcome::Duplicate},
      {"recorded before the stop", 1s, 1, "one", 10000, ChunkOutcome::Stored},
      {"the same number with other bytes", 0s, 1, "uno", 10000, std::nullopt,
       "Esse trecho já chegou com outro conteúdo."},
      {"recorded after the stop", 0s, 9, "nine", 30000, std::nullopt, std::string(capture::kAfterStop)},
      {"near the end of the window, from the last chunk taken", 119s, 2, "two", 20000, ChunkOutcome::Stored},
      {"the window again from that chunk", 119s, 3, recorder_wav(15000), 25000, ChunkOutcome::Stored},
      {"the window passed", 120s, 4, "four", 28000, std::nullopt, "A gravação já terminou. Este trecho não entrou."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    w.t.clock->advance(c.later);
    auto r = w.upload(m, id, c.seq, c.body, "audio/wav", c.offset);
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().error.display();
      EXPECT_EQ(r->outcome, *c.taken);
      // Even a repeat tells the browser that the capture has been stopped, which it may not know
      // when the stop came from elsewhere.
      EXPECT_TRUE(r->stopped);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error.display(), c.refusal);
      // The after_stop mark is set only for audio that begins at or after the stop. A conflict or
      // a passed window leaves it unset, so a caller can tell them apart without reading the text.
      EXPECT_EQ(r.error().after_stop, c.refusal == capture::kAfterStop);
    }
  }
  EXPECT_EQ(w.text("SELECT group_concat(seq) FROM (SELECT seq FROM audio_chunks ORDER BY seq)"), "0,1,2,3");
  // Chunk 3 begins at 25000 ms and would run for 15000, but the recording ended at 30000. What
  // stays is the 44-byte header and 5000 ms of 32 bytes each, 160044 bytes.
  EXPECT_EQ(w.count("SELECT byte_len FROM audio_chunks WHERE seq = 3"), 44 + 5000 * 32)
      << "the chunk that ran past the stop is cut there";
  EXPECT_EQ(w.objects(), w.chunk_keys());
}

// The transcription waits for the audio recorded before a stop pressed elsewhere, and takes none
// once it has begun; the browser that recorded it ends the wait by saying that all is sent.
TEST(ChunkUpload, ATranscriptionWaitsForLateAudioAndTakesNoneOnceBegun) {
  World w;
  auto [m, id] = w.recording();
  ASSERT_TRUE(w.upload(m, id, 0, "zero", "audio/wav", 0));
  w.t.clock->advance(20s);
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk{}));
  // Read anew at each call, as both a late chunk and a second stop move the job's time.
  auto due = [&] { return w.text("SELECT run_after FROM jobs WHERE kind = 'transcribe'"); };
  EXPECT_EQ(due(), "2025-03-04T12:02:20.000Z") << "due once the window passes";
  EXPECT_EQ(w.text("SELECT status_detail FROM meetings WHERE id = ?1", {m}), capture::kAudioArriving);
  // Claiming succeeds but hands out nothing: the job is queued with a run_after still ahead, the
  // stop at 12:00:20 plus two minutes.
  auto claimed = jobs::claim(w.app().store());
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed) << "nothing is due while audio may come";

  // The chunk comes at 12:01:50, inside the first window, and pushes the job to two minutes after
  // itself.
  w.t.clock->advance(90s);
  ASSERT_TRUE(w.upload(m, id, 1, "one", "audio/wav", 10000));
  EXPECT_EQ(due(), "2025-03-04T12:03:50.000Z") << "the window from the chunk taken";

  // The capture was stopped before, so the answer is Already, yet this stop still has an effect:
  // it says that all is sent, which ends the wait and makes the job due now.
  auto already = capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored());
  ASSERT_TRUE(already);
  EXPECT_EQ(*already, capture::Stopped::Already) << "answered as stopped";
  EXPECT_EQ(due(), "2025-03-04T12:01:50.000Z") << "due at once";
  EXPECT_EQ(w.text("SELECT status_detail FROM meetings WHERE id = ?1", {m}), capture::kQueued);
  claimed = jobs::claim(w.app().store());
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->kind, "transcribe");
  // Its offset of 15000 lies before the stop at 20 s and the last chunk came at this same instant,
  // so time does not rule it out. What does is the claimed job: the transcription has begun, and
  // audio added now could be missed.
  auto late = w.upload(m, id, 2, "two", "audio/wav", 15000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error.display(), "A gravação já terminou. Este trecho não entrou.");
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 2);
}

TEST(ChunkUpload, PausedCapturesStillTakeChunks) {
  World w;
  auto [m, id] = w.recording();
  ASSERT_TRUE(capture::pause(w.app().store(), w.owner, m));
  // A pause does not end the capture, so audio recorded before it can still arrive after it.
  auto r = w.upload(m, id, 0, "late chunk");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ChunkOutcome::Stored);
}

TEST(ChunkUpload, RateLimitOf240PerMinutePerUser) {
  World w;
  auto [m, id] = w.recording();
  // The body depends on the number, so only three chunks are stored and the other 237 uploads are
  // duplicates. They count towards the limit all the same.
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(w.upload(m, id, i % 3, i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c")) << i;
  expect_refused(w.upload(m, id, 9, "x"), ErrorKind::TooManyRequests,
                 "Muitas tentativas. Espere um pouco e tente de novo.");
  auto data = recording::bytes("x");
  auto theirs = w.meeting(w.other);
  // This user has no such capture, so NotFound is the expected answer. TooManyRequests would mean
  // that the first user's uploads had been counted against them.
  auto other = capture::upload(w.app().recorder(), w.other, theirs, "none", 0, {"audio/wav", 0, data});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().error.kind(), ErrorKind::NotFound) << "another user's window is separate";
  w.t.clock->advance(60s);
  EXPECT_TRUE(w.upload(m, id, 9, "x")) << "a new window";
}

// An acknowledged chunk survives a power cut: every directory its object lies in, its own last
// (with the object named in it), reached the disk before the chunk's row was written.
TEST(ChunkUpload, TheChunksDirectoryReachesTheDiskBeforeItsRow) {
  namespace fs = std::filesystem;
  World w;
  auto [m, id] = w.recording();
  const fs::path root = w.objects_dir();
  std::vector<std::string> synced;  // each directory synced, and whether the chunk had a row then
  // Swaps in a local store with its own sync function, which lets the test see each sync as it
  // happens. The capture made before the swap stays usable.
  w.t.remake([&](app::AppParts& parts) {
    parts.storage = providers::storage::LocalStore(root, [&](int fd, const fs::path& path) {
      // The function is called for files too; only directories are noted. Counting rows at that
      // moment tells whether the chunk's row had been written by then.
      if (fs::is_directory(path)) {
        const bool row = w.count("SELECT count(*) FROM audio_chunks") > 0;
        synced.push_back(fs::relative(path, root).string() + (row ? " after the row" : ""));
      }
      // Still does the real sync and returns its result, so the store behaves as usual.
      return ::fsync(fd);
    });
  });
  ASSERT_TRUE(w.upload(m, id, 0, "audio"));
  const std::vector<std::string> keys = w.chunk_keys();
  ASSERT_EQ(keys.size(), 1u);
  const std::string owner_dir = "audio/" + w.owner.id;
  // A new directory is named in its parent, so the parent is what must be synced. Making the root
  // syncs "..", making "audio" syncs the root, and so on down to the capture's directory, synced
  // last because it names the object. An entry ending in "after the row" would break the
  // comparison.
  EXPECT_EQ(synced, (std::vector<std::string>{"..", ".", "audio", owner_dir, owner_dir + "/" + m,
                                              fs::path(keys[0]).parent_path().string()}))
      << "each directory made, in its parent, then the chunk's own, all before the row";
}

TEST(ChunkUpload, AFailedStorageWriteLeavesNoRowAndTheRetryStores) {
  World w;
  auto [m, id] = w.recording();
  // A plain file takes the name of the directory that all keys begin with, so the directories for
  // the chunk cannot be made and the write fails.
  std::filesystem::create_directories(w.objects_dir());
  { std::ofstream(w.objects_dir() / "audio") << "in the way"; }
  auto r = w.upload(m, id, 0, "audio");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().unsaved);
  // This text is for the user and says that the browser tries again; the error itself is Internal,
  // as the upload was not at fault.
  EXPECT_EQ(*r.error().unsaved, "O áudio não foi salvo: Disco indisponível. O navegador tenta de novo.");
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Internal);
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 0);

  // With the file gone the same number and bytes are Stored, not Duplicate, because the failed try
  // left no row behind.
  std::filesystem::remove(w.objects_dir() / "audio");
  auto retry = w.upload(m, id, 0, "audio");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->outcome, ChunkOutcome::Stored);
}

TEST(ChunkUpload, AnInsertThatFailsAfterTheObjectWasStoredRemovesTheObject) {
  World w;
  auto [m, id] = w.recording();
  // The trigger lets the upload get as far as its insert and fails it there, when the object is
  // already in storage. The upload then has to remove that object itself.
  ASSERT_TRUE(w.t->conn()->execute_batch(
      "CREATE TRIGGER refuse_chunks BEFORE INSERT ON audio_chunks BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = w.upload(m, id, 0, "audio");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.kind(), ErrorKind::Conflict);
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 0);
  EXPECT_TRUE(w.objects().empty()) << "no audio is left that no row points to";
}

// Many uploads at once, some for the same sequence number with the same or other bytes: one row
// per sequence number, one object per row and nothing else on disk.
TEST(ChunkUpload, ParallelUploadsLeaveOneRowPerSeqAndNoOrphanedObject) {
  World w;
  auto [m, id] = w.recording();
  constexpr int kThreads = 24;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. Slots
  // start as an error, so one that was never filled would not pass for a success.
  std::vector<capture::UploadResult> results(kThreads, std::unexpected(base::AppError::internal("not run")));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is shared by
    // reference.
    threads.emplace_back([&, i] {
      // Each thread waits until all 24 have arrived, so that the uploads start close together and
      // really compete.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // seq 0: everyone the same bytes; seq 1: two different bodies; seq 2..: one each.
      const std::int64_t seq = i < 8 ? 0 : i < 16 ? 1 : i - 14;
      // Threads 0 to 7 send "same" for number 0, threads 8 to 15 send "odd" or "even" for number
      // 1, and threads 16 to 23 take the numbers 2 to 9 alone, such as 20 - 14 = 6.
      const std::string body = seq == 0 ? "same" : seq == 1 ? (i % 2 ? "odd" : "even") : "solo " + std::to_string(i);
      results[i] = w.upload(m, id, seq, body);
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::int64_t, int> stored;
  for (int i = 0; i < kThreads; ++i) {
    const std::int64_t seq = i < 8 ? 0 : i < 16 ? 1 : i - 14;
    if (results[i]) {
      // Only Stored is counted. The others with the same bytes get Duplicate, which is a success
      // but must not add a row.
      if (results[i]->outcome == ChunkOutcome::Stored) ++stored[seq];
    } else {
      EXPECT_EQ(seq, 1) << "only the seq with two bodies may conflict";
      EXPECT_EQ(results[i].error().error.display(), "Esse trecho já chegou com outro conteúdo.");
    }
  }
  // A number that nobody stored reads as 0 from the map and fails here. One each for 0 to 9 makes
  // the ten rows expected below.
  for (std::int64_t seq = 0; seq <= 9; ++seq) EXPECT_EQ(stored[seq], 1) << "seq " << seq;
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), 10);
  EXPECT_EQ(w.count("SELECT count(DISTINCT seq) FROM audio_chunks"), 10);
  std::vector<std::string> keys = w.chunk_keys();
  EXPECT_EQ(w.objects(), keys);
}

// Uploads racing with the stop (on a clock that stands still, every chunk begins at the stop or
// after it): every chunk either lands before the stop or is refused, and no object without a row
// stays behind.
TEST(ChunkUpload, UploadsRacingTheStopNeverAddToAStoppedCapture) {
  World w;
  auto [m, id] = w.recording();
  std::atomic<bool> go{false};
  // -1 stays for any other outcome, such as an unexpected error, and fails the check after the
  // join.
  std::vector<int> outcomes(40, -1);  // 1 stored, 0 refused as stopped
  std::thread uploader([&] {
    while (!go.load()) std::this_thread::yield();
    for (int seq = 0; seq < 40; ++seq) {
      auto r = w.upload(m, id, seq, "chunk " + std::to_string(seq));
      if (r && r->outcome == ChunkOutcome::Stored) outcomes[seq] = 1;
      else if (!r && r.error().after_stop) outcomes[seq] = 0;
    }
  });
  // Lets the uploader go just as the stop is made, so the stop can land before, between or after
  // its uploads. The checks below hold for each of these.
  go = true;
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored()));
  // The outcomes are read only after the join, when the uploader no longer writes them.
  uploader.join();
  int stored = 0;
  for (int seq = 0; seq < 40; ++seq) {
    ASSERT_NE(outcomes[seq], -1) << seq;
    stored += outcomes[seq];
    if (seq > 0 && outcomes[seq] == 1) {
      EXPECT_EQ(outcomes[seq - 1], 1) << "nothing lands after a refusal";
    }
  }
  EXPECT_EQ(w.count("SELECT count(*) FROM audio_chunks"), stored);
  // The stop counted the chunks in its own transaction. The same number as the final rows means
  // that none was added afterwards.
  EXPECT_EQ(w.text("SELECT detail FROM audit_events WHERE action = 'capture.stopped'"),
            "chunks=" + std::to_string(stored));
  EXPECT_EQ(w.objects(), w.chunk_keys());
}

TEST(ChunkUpload, ChunksGoToAnS3CompatibleBucketSealed) {
  // Declared before the server so that it is destroyed after it: the bucket's directory must
  // outlast the server that uses it.
  testsupport::TempDir bucket_dir;
  testsupport::S3rver server(bucket_dir.path(), "tallyroom-audio");
  ASSERT_EQ(server.error(), "");
  World w;
  auto s3 = providers::storage::S3Store::create({server.endpoint(), "tallyroom-audio", "us-east-1", "S3RVER", "S3RVER"},
                                                outbound::http_client());
  ASSERT_TRUE(s3);
  // Replaces the local store for the uploads that follow; the row and the sealing are expected to
  // be the same as with files on disk.
  w.t.remake([&](app::AppParts& parts) { parts.storage = providers::storage::Storage(std::move(*s3)); });

  auto [m, id] = w.recording();
  const std::string audio = "bucket audio that stays sealed";
  auto r = w.upload(m, id, 0, audio, "audio/webm");
  ASSERT_TRUE(r) << r.error().error.display() << r.error().unsaved.value_or("");
  EXPECT_EQ(r->outcome, ChunkOutcome::Stored);
  EXPECT_EQ(w.upload(m, id, 0, audio, "audio/webm")->outcome, ChunkOutcome::Duplicate);

  auto row = w.t->conn()->query_one("SELECT id, object_key FROM audio_chunks");
  ASSERT_TRUE(row);
  // Fetched through the app's own store by the key in the row, so the check also shows that the
  // key leads back to the object.
  auto stored = w.t->storage.get(row->text(1));
  ASSERT_TRUE(stored) << stored.error().safe_message();
  EXPECT_EQ(stored->size(), audio.size() + 28);
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find("stays sealed"), std::string::npos);
  auto opened = crypto::open(w.t->key, capture::chunk_seal_label(row->text(0)), *stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), audio);
  EXPECT_TRUE(w.objects().empty()) << "nothing went to the local directory";
}

}  // namespace
