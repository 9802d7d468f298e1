/*
 * Runs the transcription step on recordings held in a test world and checks what it leaves in the
 * database, the audio store and the job queue. Stopping a recording queues a transcribe job; a
 * test claims it and hands it to jobs::transcribe, which takes the pending chunks in order, asks
 * the speech provider for pieces, stores them sealed and finally queues a summarize job. The
 * claimed job carries a lease that the run renews in place, so the same job object has to go from
 * the claim through the run to record_outcome. The fake provider gives scripted answers in the
 * order they were pushed and its own stock pieces when none are left.
 */
#include "notes/transcription.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "jobs/queue.hpp"
#include "providers/speech.hpp"
#include "support/recording_support.hpp"
#include "support/stub_server.hpp"
#include "top/worker.hpp"

namespace {

using namespace std::chrono_literals;
using providers::speech::FakeOutcome;
using providers::speech::FakeSpeech;
using providers::speech::Heard;
using recording::World;

// A stopped recording with `chunks` chunks and its claimed transcribe job.
struct Stopped {
  std::string meeting;
  std::string capture;
  // Not const, because a run writes the renewed lease back into it.
  jobs::ClaimedJob job;
};

struct Fixture : World {
  // The meeting row holds only its latest text, so a trigger copies each one into a log before the
  // next overwrites it. It is created before any recording, so the text set by stopping is the
  // log's first entry.
  Fixture() {
    // Every change of a meeting's status text, in order.
    EXPECT_TRUE(t->conn()->execute_batch(
        "CREATE TABLE detail_log (n INTEGER PRIMARY KEY, detail TEXT);"
        "CREATE TRIGGER log_detail AFTER UPDATE OF status_detail ON meetings WHEN NEW.status_detail IS NOT NULL BEGIN "
        "INSERT INTO detail_log (detail) VALUES (NEW.status_detail); END"));
  }

  // Works only while the fake is installed; std::get throws once a test has put another provider
  // in its place.
  FakeSpeech& fake() { return *std::get<std::shared_ptr<FakeSpeech>>(t->speech); }

  // Call it before the run. Without it the run deletes each chunk's audio once its text is stored.
  void keep_audio() {
    EXPECT_TRUE(t->conn()->execute("UPDATE users SET delete_audio_after_transcript = 0 WHERE id = ?1", {owner.id}));
  }

  // Chunks are numbered from 0, while the progress texts count from 1. Zero chunks is allowed:
  // stopping still queues a job, which the claim takes.
  Stopped stopped(int chunks) {
    auto [m, id] = recording();
    for (int seq = 0; seq < chunks; ++seq) EXPECT_TRUE(upload(m, id, seq, "audio " + std::to_string(seq)));
    EXPECT_TRUE(capture::stop(app().recorder(), owner, m, capture::StopAsk::all_stored()));
    return Stopped{m, id, claim()};
  }

  jobs::ClaimedJob claim() {
    auto job = jobs::claim(app().store());
    // The outer check catches a failed query, the inner one an empty queue. Either is recorded as
    // a failure, and the test goes on with an empty job.
    EXPECT_TRUE(job && *job);
    return job && *job ? **job : jobs::ClaimedJob{};
  }

  std::vector<std::string> details() {
    std::vector<std::string> out;
    auto rows = t->conn()->query("SELECT detail FROM detail_log ORDER BY n");
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r.text(0));
    return out;
  }

  std::string detail(const std::string& meeting) {
    // A meeting without a status text reads as an empty string.
    return text("SELECT coalesce(status_detail, '') FROM meetings WHERE id = ?1", {meeting});
  }

  struct Segment {
    std::int64_t seq;
    std::int64_t idx;
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::string speaker;
    std::string text;
  };

  // The stored segments with their texts opened, in chunk and index order.
  std::vector<Segment> segments() {
    std::vector<Segment> out;
    // The row id is selected along with the cipher because the label that opens a text is built
    // from it. Ordering by chunk first keeps the result independent of the order in which rows
    // were written.
    auto rows = t->conn()->query(
        "SELECT a.seq, s.idx, s.start_ms, s.end_ms, s.speaker_label, s.text_cipher, s.id FROM transcript_segments s "
        "JOIN audio_chunks a ON a.id = s.chunk_id ORDER BY a.seq, s.idx");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (auto& r : *rows) {
      auto text = crypto::open_text(t->key, transcription::segment_seal_label(r.text(6)), r.blob(5));
      EXPECT_TRUE(text);
      out.push_back({r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.text(4), text.value_or("")});
    }
    return out;
  }
};

TEST(Transcription, ChunkByChunkIntoSealedSegmentsThenTheSummaryJob) {
  Fixture f;
  Stopped s = f.stopped(3);
  // Takes away a wake-up raised during the setup, so the same call further down can only see the
  // one raised for the summary job.
  f.t->wake.wait_for(0ms);
  auto result = jobs::transcribe(f.app().transcriber(), s.job);
  ASSERT_TRUE(result) << result.error().message;

  auto segs = f.segments();
  // The fake's stock answer has two pieces per chunk, so indexes 2 and 3 belong to the second
  // chunk.
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0].text, "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta.");
  EXPECT_EQ(segs[0].speaker, "Falante 1");
  EXPECT_EQ(segs[1].speaker, "Falante 2");
  EXPECT_EQ(segs[2].text, "A Marina vai enviar o deck revisado até sexta.");
  EXPECT_EQ(segs[5].text, "O Rafael vai levantar os números do plano anual até quarta.");
  // The provider's times count from the start of a chunk, and the chunk's own start is added:
  // 15000 + 6000 puts this piece at 21 seconds of the recording.
  EXPECT_EQ(segs[3].start_ms, 15000 + 6000);
  EXPECT_EQ(segs[3].end_ms, 15000 + 11500);
  // The first text contains this word, so a cipher column holding plain text would match.
  auto plain = f.t->conn()->query_one("SELECT count(*) FROM transcript_segments WHERE text_cipher LIKE '%piloto%'");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->i64(0), 0) << "texts are sealed";

  EXPECT_EQ(
      f.count("SELECT count(*) FROM audio_chunks WHERE transcribed_at = ?1 AND last_error IS NULL", {recording::kNow}),
      3);
  // The first text dates from stopping the recording; the run itself adds one per chunk and one
  // when it hands over to the summary.
  EXPECT_EQ(f.details(), (std::vector<std::string>{"Na fila para transcrever.", "Transcrito 1 de 3 trechos.",
                                                   "Transcrito 2 de 3 trechos.", "Transcrito 3 de 3 trechos.",
                                                   "Escrevendo o rascunho do resumo."}));
  // The owner's default is to delete audio once it is text.
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE audio_deleted_at IS NOT NULL"), 3);
  // Checks the store as well as the column, since the column alone would not show that the files
  // are gone.
  EXPECT_TRUE(f.objects().empty());

  auto jobs = jobs::for_meeting(*f.t->conn(), f.owner.id, s.meeting);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  auto summary = std::find_if(jobs->begin(), jobs->end(), [](const auto& j) { return j.kind == "summarize"; });
  ASSERT_NE(summary, jobs->end());
  EXPECT_EQ(summary->payload.text("capture_id"), s.capture);
  EXPECT_EQ(summary->state, "pending");
  // The key is tied to the capture and not to the job, so running the step again cannot add a
  // second summary for the same recording.
  EXPECT_EQ(f.text("SELECT idempotency_key FROM jobs WHERE kind = 'summarize'"), "summarize:" + s.capture);
  EXPECT_TRUE(f.t->wake.wait_for(0ms));
  EXPECT_EQ(f.text("SELECT status FROM meetings WHERE id = ?1", {s.meeting}), "processing")
      << "the step never moves the meeting itself";

  // A second run finds nothing pending and queues no second summary.
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE kind = 'summarize'"), 1);
  EXPECT_EQ(f.segments().size(), 6u);
}

TEST(Transcription, AMeetingThatLeftProcessingIsLeftAlone) {
  Fixture f;
  Stopped s = f.stopped(2);
  // The meeting changes after the job was claimed, as when someone deletes it while the job waits.
  ASSERT_TRUE(f.t->conn()->execute("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {s.meeting}));
  // Success, not an error: a failure would go to the queue's retry handling although nothing is
  // left to do.
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE transcribed_at IS NOT NULL"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE kind = 'summarize'"), 0);

  // The meeting may also be gone altogether when the run begins, and that ends just as quietly.
  jobs::ClaimedJob orphan = s.job;
  orphan.meeting_id = "gone";
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), orphan));
}

TEST(Transcription, NoChunkGoesStraightToTheSummary) {
  Fixture f;
  Stopped s = f.stopped(0);
  // With nothing to transcribe no progress text appears, but the summary job must still be queued
  // or the meeting would stay in processing.
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(f.detail(s.meeting), "Escrevendo o rascunho do resumo.");
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE kind = 'summarize'"), 1);
}

TEST(Transcription, ProgressCountsChunksDoneInEarlierRuns) {
  Fixture f;
  f.keep_audio();
  Stopped s = f.stopped(10);
  // Marks the first three chunks as done by hand, as an interrupted run would leave them. They
  // have no segments, so the count below shows which chunks this run took.
  ASSERT_TRUE(f.t->conn()->execute("UPDATE audio_chunks SET transcribed_at = ?1 WHERE seq < 3", {recording::kNow}));
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  auto log = f.details();
  ASSERT_GE(log.size(), 2u);
  // Entry 0 is the text from stopping, so entry 1 is this run's first progress text: three done
  // before plus one. The last progress text is second from the end, ahead of the summary text.
  EXPECT_EQ(log[1], "Transcrito 4 de 10 trechos.");
  EXPECT_EQ(log[log.size() - 2], "Transcrito 10 de 10 trechos.");
  EXPECT_EQ(f.count("SELECT count(DISTINCT chunk_id) FROM transcript_segments"), 7);
  EXPECT_EQ(f.objects().size(), 10u) << "audio kept as the owner asked";
}

TEST(Transcription, PiecesAreCleanedCutAndPlaced) {
  Fixture f;
  f.keep_audio();
  Stopped s = f.stopped(2);
  // An index is the place in the provider's answer, given before blank pieces are dropped. Seven
  // pieces with one blank therefore give six segments with indexes 0, 2, 3, 4, 5 and 6.
  std::vector<Heard> first{
      {"Ana", "  primeira fala  ", 100, 900},
      {"Ana", " \u200b\t ", 1000, 2000},                       // cleans to nothing: skipped, idx 1 left empty
      {"", "sem falante", 2000, 2500},                         // speaker stands in
      {std::string(50, 'x'), "falante comprido", 3000, 3100},  // cut to 40
      {"  Bruno \n Silva ", "tempos negativos", -20, -5},      // raised to 0 and 0
      {"Carla", "fim antes do começo", 5000, 4000},
      {"Carla", std::string(4100, 'a'), 6000, 7000},
  };
  f.fake().push({FakeOutcome::Segments{first}});
  // The second chunk needs an answer of its own; otherwise the fake would fill in its stock pieces
  // and the count of six would be off.
  f.fake().push({FakeOutcome::Segments{}});  // silence
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));

  auto segs = f.segments();
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0].text, "primeira fala");
  EXPECT_EQ(segs[0].idx, 0);
  EXPECT_EQ(segs[1].idx, 2) << "a gap where the blank piece was";
  EXPECT_EQ(segs[1].speaker, "Falante");
  EXPECT_EQ(segs[2].speaker, std::string(40, 'x'));
  EXPECT_EQ(segs[3].speaker, "Bruno Silva");
  // The first chunk starts at 0, so these are the provider's times after correction: -20 and -5
  // both become 0. An end before its start is raised to the start, so 5000 to 4000 becomes 5000 to
  // 5000.
  EXPECT_EQ(segs[3].start_ms, 0);
  EXPECT_EQ(segs[3].end_ms, 0);
  EXPECT_EQ(segs[4].start_ms, 5000);
  EXPECT_EQ(segs[4].end_ms, 5000);
  // Cut from 4100 characters to 4000, not refused.
  EXPECT_EQ(segs[5].text, std::string(4000, 'a'));
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE seq = 1 AND transcribed_at IS NOT NULL"), 1)
      << "a silent chunk counts as done";
  EXPECT_EQ(f.details()[2], "Transcrito 2 de 2 trechos.");
}

TEST(Transcription, AtMost500PiecesPerChunk) {
  Fixture f;
  Stopped s = f.stopped(1);
  std::vector<Heard> many;
  // The pieces past the limit are dropped and the chunk still succeeds: the first 500 are kept,
  // with indexes 0 to 499.
  for (int i = 0; i < 600; ++i) many.push_back({"Ana", fmt::format("fala {}", i), i * 10, i * 10 + 5});
  f.fake().push({FakeOutcome::Segments{many}});
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 500);
  EXPECT_EQ(f.count("SELECT max(idx) FROM transcript_segments"), 499);
}

TEST(Transcription, AFailingChunkStopsTheRunAndTheNextRunResumesThere) {
  Fixture f;
  f.keep_audio();
  Stopped s = f.stopped(10);
  f.fake().push({FakeOutcome::Segments{{{"Ana", "um", 0, 1}}}});
  f.fake().push({FakeOutcome::Segments{{{"Ana", "dois", 0, 1}}}});
  // The third chunk fails. The run stops there and leaves the seven after it untouched.
  f.fake().push({FakeOutcome::Status{503}});
  auto failed = jobs::transcribe(f.app().transcriber(), s.job);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "O provedor de fala recusou a chamada. (HTTP 503)");
  EXPECT_TRUE(failed.error().retryable);
  // Chunk numbers start at 0, so seq 2 is shown to people as chunk 3.
  EXPECT_EQ(f.detail(s.meeting), "Parou no trecho 3 de 10: O provedor de fala recusou a chamada. (HTTP 503)");
  EXPECT_EQ(f.text("SELECT last_error FROM audio_chunks WHERE seq = 2"),
            "O provedor de fala recusou a chamada. (HTTP 503)");
  // Each chunk is stored on its own, so the first two keep their text when the third fails.
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE transcribed_at IS NOT NULL"), 2);

  // The queue's retry handling writes its own text over the failure text.
  ASSERT_TRUE(jobs::record_outcome(f.app(), s.job, failed));
  EXPECT_EQ(
      f.detail(s.meeting),
      "O provedor de fala recusou a chamada. (HTTP 503) Nova tentativa em 5 s (1 de 5). Suas notas estão salvas.");

  // The retry becomes due after five seconds, as the text above says; the claim then finds the
  // same work again.
  f.t.clock->advance(5s);
  jobs::ClaimedJob retry = f.claim();
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), retry));
  // The error of the failed chunk is cleared once it succeeds. The script is used up by now, so
  // the remaining chunks get stock pieces.
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE transcribed_at IS NOT NULL AND last_error IS NULL"), 10);
  auto log = f.details();
  EXPECT_NE(std::find(log.begin(), log.end(), "Transcrito 3 de 10 trechos."), log.end()) << "resumed at seq 2";
  EXPECT_EQ(f.detail(s.meeting), "Escrevendo o rascunho do resumo.");
}

TEST(Transcription, ChunkFailuresAndWhetherTheyAreRetried) {
  // Each case breaks one thing after the chunk is stored and before the run. Trouble that may
  // pass, such as a timeout or HTTP 429, is worth another attempt; missing or unreadable audio and
  // HTTP 400 would fail the same way again.
  struct Case {
    const char* why;
    std::function<void(Fixture&, const std::string& key)> damage;
    std::string message;
    bool retryable;
  } cases[] = {
      {"object deleted by hand",
       [](Fixture& f, const std::string& key) { std::filesystem::remove(f.objects_dir() / key); },
       "O áudio deste trecho não existe mais.", false},
      {"seal does not open",
       [](Fixture& f, const std::string& key) {
         // The object is still there but no longer opens, which gives a different message from a
         // missing one.
         std::ofstream(f.objects_dir() / key, std::ios::binary) << "tampered bytes and more than twenty-eight";
       },
       "O áudio deste trecho não pôde ser lido.", false},
      {"provider times out", [](Fixture& f, const std::string&) { f.fake().push({FakeOutcome::Timeout{}}); },
       "O provedor estourou o tempo.", true},
      {"provider refuses for good", [](Fixture& f, const std::string&) { f.fake().push({FakeOutcome::Status{400}}); },
       "O provedor de fala recusou a chamada. (HTTP 400)", false},
      {"provider rate-limits", [](Fixture& f, const std::string&) { f.fake().push({FakeOutcome::Status{429}}); },
       "O provedor de fala recusou a chamada. (HTTP 429)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new world for each case, so neither pushed answers nor damaged files carry over to the
    // next.
    Fixture f;
    Stopped s = f.stopped(1);
    // There is just one chunk, so the query needs no condition to find its key.
    c.damage(f, f.text("SELECT object_key FROM audio_chunks"));
    auto r = jobs::transcribe(f.app().transcriber(), s.job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().retryable, c.retryable);
    EXPECT_EQ(f.detail(s.meeting), "Parou no trecho 1 de 1: " + c.message);
    EXPECT_EQ(f.text("SELECT last_error FROM audio_chunks"), c.message);
    EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 0);
  }
}

TEST(Transcription, AFailedAudioDeletionIsDeferredAndTheRunGoesOn) {
  Fixture f;
  Stopped s = f.stopped(1);
  // The chunk's sealed object is served by a bucket that refuses deletions.
  const std::string key = f.text("SELECT object_key FROM audio_chunks");
  // Read from the local store before the storage is swapped: the run has to receive the real
  // sealed bytes from the bucket, or it would fail at opening them.
  const std::string sealed = testsupport::read_file(f.objects_dir() / key);
  teststub::StubServer bucket;
  // Answers are given in request order: first the download, then the refused deletion.
  bucket.push({.status = 200, .body = sealed});
  bucket.push({.status = 500});
  bucket.push({.status = 500});  // the listing of the capture's prefix
  auto s3 =
      providers::storage::S3Store::create({bucket.url("/"), "b", "us-east-1", "id", "secret"}, outbound::http_client());
  ASSERT_TRUE(s3);
  // Only the storage is exchanged; the meeting, its chunk and the claimed job stay in the
  // database.
  f.t.remake([&](app::AppParts& parts) { parts.storage = providers::storage::Storage(std::move(*s3)); });

  testing::internal::CaptureStdout();
  auto r = jobs::transcribe(f.app().transcriber(), s.job);
  // Ends the capture before any check that could leave the test, so standard output is restored
  // either way.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(out.find("audio delete deferred"), std::string::npos) << out;
  EXPECT_NE(out.find("O armazenamento recusou a chamada. (HTTP 500)"), std::string::npos) << out;
  // The text counts as done while the deletion mark stays empty, so the row does not claim that
  // audio still in the bucket is gone.
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE transcribed_at IS NOT NULL AND audio_deleted_at IS NULL"),
            1);
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE kind = 'summarize'"), 1);
  auto seen = bucket.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[2].method, "GET");
  // The prefix is sent URL-encoded and ends in a slash, so another capture whose id merely begins
  // with the same characters is not listed.
  EXPECT_NE(seen[2].query().find("prefix=audio%2F" + f.owner.id + "%2F" + s.meeting + "%2F" + s.capture + "%2F"),
            std::string::npos)
      << seen[2].query();
}

TEST(Transcription, DeletingTheAudioEmptiesTheCapturesDirectory) {
  Fixture f;
  Stopped s = f.stopped(2);
  // A second recording of the same owner, still running, to show that the clean-up stays within
  // one capture.
  auto [other_meeting, other_capture] = f.recording();
  ASSERT_TRUE(f.upload(other_meeting, other_capture, 0, "other audio"));
  // A crash during the recording left an object without a row and a temporary file.
  const auto dir = f.objects_dir() / "audio" / f.owner.id / s.meeting / s.capture;
  // Neither file has a chunk row, so deleting row by row would leave both behind; the capture's
  // whole directory has to go.
  for (const char* left : {"0007-0badf00d.bin", "0008-0badf00d.partial"}) std::ofstream(dir / left) << "sealed";

  auto r = jobs::transcribe(f.app().transcriber(), s.job);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(
      f.count("SELECT count(*) FROM audio_chunks WHERE capture_id = ?1 AND audio_deleted_at IS NOT NULL", {s.capture}),
      2);
  EXPECT_EQ(f.objects().size(), 1u) << "the other recording keeps its audio";
}

TEST(Transcription, KeptAudioKeepsTheCapturesDirectory) {
  Fixture f;
  f.keep_audio();
  Stopped s = f.stopped(1);
  const auto dir = f.objects_dir() / "audio" / f.owner.id / s.meeting / s.capture;
  // Also a file without a row. It is still counted below, one chunk plus this one, so keeping
  // audio means that no clean-up happens at all.
  std::ofstream(dir / "0007-0badf00d.bin") << "sealed";
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(f.objects().size(), 2u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE audio_deleted_at IS NOT NULL"), 0);
}

TEST(Transcription, ALongRunRenewsItsLeaseSoNoOtherClaimTakesTheJob) {
  Fixture f;
  Stopped s = f.stopped(2);
  // Copied now, because the run overwrites the lease in the job.
  const std::string first_lease = s.job.lease;
  // Ten seconds short of ten minutes: the lease has not run out, so the run may still renew it.
  f.t.clock->advance(590s);
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), s.job));
  EXPECT_EQ(s.job.lease, "2025-03-04T12:09:50.000Z") << "renewed as the run went";
  EXPECT_EQ(f.text("SELECT locked_at FROM jobs WHERE id = ?1", {s.job.id}), s.job.lease);

  // That is 610 seconds after the claim; the test after this one shows that 601 are enough for a
  // takeover when nothing was renewed.
  f.t.clock->advance(20s);  // past the first lease, within the renewed one
  auto other = jobs::claim(f.app().store());
  ASSERT_TRUE(other);
  // The claim may well return something, namely the summary job the run has queued, so the ids are
  // compared instead of expecting nothing.
  EXPECT_FALSE(other->has_value() && (*other)->id == s.job.id) << "the running job is not claimed again";
  // Accepted because the job now carries the renewed lease. An empty result stands for success.
  ASSERT_TRUE(jobs::record_outcome(f.app(), s.job, {}));
  EXPECT_EQ(f.text("SELECT state FROM jobs WHERE id = ?1", {s.job.id}), "succeeded");
  EXPECT_NE(first_lease, s.job.lease);
}

TEST(Transcription, ARunWhoseClaimWasTakenOverStopsWithoutWriting) {
  Fixture f;
  Stopped s = f.stopped(2);
  // No run has renewed the lease in the meantime, so the queue hands the same job out a second
  // time.
  f.t.clock->advance(601s);
  jobs::ClaimedJob newer = f.claim();
  ASSERT_EQ(newer.id, s.job.id);
  // This job still carries the old lease and must lose. It fails without a chunk error or a status
  // text, since either would overwrite what the newer claim is doing.
  auto r = jobs::transcribe(f.app().transcriber(), s.job);
  ASSERT_FALSE(r);
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE last_error IS NOT NULL"), 0);
  EXPECT_EQ(f.detail(s.meeting), "Na fila para transcrever.");
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), newer)) << "the newer claim does the work";
  // Two chunks with two stock pieces each, so nothing was stored twice.
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 4);
}

TEST(Transcription, TheWorkerTakesAStoppedRecordingToTheSummaryStep) {
  Fixture f;
  auto [m, id] = f.recording();
  ASSERT_TRUE(f.upload(m, id, 0, "a"));
  ASSERT_TRUE(capture::stop(f.app().recorder(), f.owner, m, capture::StopAsk::all_stored()));
  // One call claims one job, runs it and records the outcome; the summary job it queues is left
  // for the next call.
  auto ran = jobs::run_one(f.app());
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(f.text("SELECT state FROM jobs WHERE kind = 'transcribe'"), "succeeded");
  EXPECT_EQ(f.text("SELECT state FROM jobs WHERE kind = 'summarize'"), "pending");
  EXPECT_EQ(f.detail(m), "Escrevendo o rascunho do resumo.");
}

// The real provider adapter against a scripted OpenAI-compatible server.
TEST(Transcription, WithTheHttpProviderTheAudioTravelsOpened) {
  Fixture f;
  teststub::StubServer stub;
  // This format gives times in seconds, while segments are stored in milliseconds.
  stub.push({.status = 200,
             .headers = {{"Content-Type", "application/json"}},
             .body = R"({"text":"oi","segments":[{"start":0.5,"end":1.25,"text":" oi ","speaker":"A"}]})"});
  // Replaces the fake, so fake() must not be called in this test from here on.
  f.t.remake([&](app::AppParts& parts) {
    parts.speech = providers::speech::OpenAiSpeech{stub.url("/v1"), "whisper-1", "sk-test",
                                                   testsupport::patient(5000ms), outbound::http_client()};
  });
  auto [m, id] = f.recording();
  // Chunk 2 starts 30 seconds into the recording, so 0.5 and 1.25 seconds become 30500 and 31250.
  ASSERT_TRUE(f.upload(m, id, 2, "the opened audio", "audio/ogg", 30000));
  ASSERT_TRUE(capture::stop(f.app().recorder(), f.owner, m, capture::StopAsk::all_stored()));
  jobs::ClaimedJob job = f.claim();
  ASSERT_TRUE(jobs::transcribe(f.app().transcriber(), job));
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The audio is sealed in the store, but the provider must get it in plain form. The file name
  // carries the chunk number and an extension that matches the content type of the upload.
  EXPECT_NE(seen[0].body.find("the opened audio"), std::string::npos);
  EXPECT_NE(seen[0].body.find("chunk-2.ogg"), std::string::npos);
  auto segs = f.segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].text, "oi");
  EXPECT_EQ(segs[0].start_ms, 30500);
  EXPECT_EQ(segs[0].end_ms, 31250);
}

}  // namespace
