/*
 * Drives a meeting's recording from start through pause and resume to stop, and checks what each
 * step leaves in the captures, meetings, jobs and audit_events tables. Start opens the capture and
 * makes the meeting live, pause and resume switch the capture's state, and stop closes it, moves
 * the meeting to processing and queues one transcription. The views read back afterwards (latest,
 * live_for, progress) are built from those same rows. Tests with a World move its clock by hand,
 * so expected times are exact and the order of advances and calls matters.
 */
#include "recording/capture.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "jobs/queue.hpp"
#include "support/recording_support.hpp"

using base::ErrorKind;
using core::Meeting;
using core::MeetingStatus;

namespace {

using namespace std::chrono_literals;
using capture::CaptureView;
using recording::World;

// Yields an empty Meeting when the lookup fails, after recording the failure, so the caller's
// field checks still run instead of reading an empty result. It uses EXPECT because ASSERT needs a
// function that returns void.
Meeting meeting_row(World& w, const std::string& id) {
  auto m = app::meeting_for(w.t->conn(), w.owner.id, id);
  EXPECT_TRUE(m);
  return m ? *m : Meeting{};
}

// Takes any result whose error has a kind and a display text. The ASSERT keeps error() from being
// read on a success, but it leaves only this helper: the calling test goes on. The text is
// compared whole, so a changed message breaks these tests.
void expect_error(const auto& result, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().display(), text);
}

// ---- start ----

TEST(CaptureStart, ConsentPhraseIsCheckedBeforeAnythingElse) {
  // The meeting does not exist in either call. Without the phrase the answer is Invalid, and only
  // with it does the lookup get its turn and answer NotFound, which fixes the order of the two
  // checks.
  World w;
  expect_error(capture::start(w.app().store(), w.owner, "no-such-meeting", false), ErrorKind::Invalid,
               "Confirme a frase de consentimento antes de gravar.");
  expect_error(capture::start(w.app().store(), w.owner, "no-such-meeting", true), ErrorKind::NotFound,
               "Não encontrado.");
}

TEST(CaptureStart, EveryAttendeeMustHaveConsentedAndTheMissingAreNamedInOrder) {
  World w;
  std::string m = w.meeting();
  // Added as Bruno, Carla, Ana, but the message says "Ana, Bruno": the missing are sorted by name,
  // not by when they were added, and Carla, who consented, is left out.
  w.attendee(m, "Bruno", false);
  w.attendee(m, "Carla", true);
  w.attendee(m, "Ana", false);
  expect_error(capture::start(w.app().store(), w.owner, m, true), ErrorKind::Invalid,
               "Falta confirmar o consentimento de: Ana, Bruno.");
  // A refused start must leave the draft as it was: no status change, no consent time and no
  // capture row.
  Meeting row = meeting_row(w, m);
  EXPECT_EQ(row.status, MeetingStatus::Draft);
  EXPECT_FALSE(row.consent_confirmed_at);
  EXPECT_EQ(w.count("SELECT count(*) FROM captures"), 0);
}

TEST(CaptureStart, StartsTheOneRecordingOfADraft) {
  World w;
  std::string m = w.meeting();
  w.attendee(m, "Ana", true);
  w.attendee(m, "Bruno", true);
  auto view = capture::start(w.app().store(), w.owner, m, true);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->meeting_id, m);
  EXPECT_EQ(view->state, "recording");
  // Start and consent carry the same instant, as the clock has not moved since the World was made.
  // With no chunk stored yet, the next sequence number is 0.
  EXPECT_EQ(view->started_at, recording::kNow);
  EXPECT_EQ(view->consent_at, recording::kNow);
  EXPECT_EQ(view->chunks, 0);
  EXPECT_EQ(view->next_seq, 0);

  Meeting row = meeting_row(w, m);
  EXPECT_EQ(row.status, MeetingStatus::Live);
  EXPECT_EQ(row.consent_confirmed_at, recording::kNow);
  EXPECT_EQ(row.status_detail, std::nullopt);
  // The version of the consent statement is kept on the meeting and repeated in the audit detail,
  // next to the number of attendees, here the two added above.
  EXPECT_EQ(w.text("SELECT consent_statement FROM meetings WHERE id = ?1", {m}), "v1");
  EXPECT_EQ(w.text("SELECT detail FROM audit_events WHERE action = 'capture.started'"), "consent=v1 attendees=2");

  // A meeting is recorded once: later starts are refused whatever the status.
  expect_error(capture::start(w.app().store(), w.owner, m, true), ErrorKind::Conflict,
               "Esta reunião já foi gravada. Crie outra nota para uma nova gravação.");
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored()));
  expect_error(capture::start(w.app().store(), w.owner, m, true), ErrorKind::Conflict,
               "Esta reunião já foi gravada. Crie outra nota para uma nova gravação.");
  // The two refused starts, one while live and one after the stop, added no second row.
  EXPECT_EQ(w.count("SELECT count(*) FROM captures WHERE meeting_id = ?1", {m}), 1);
}

TEST(CaptureStart, AMeetingWithoutAttendeesStartsAndAnotherOwnersMeetingIsNotFound) {
  World w;
  // A meeting of another owner gets the same NotFound as an id that does not exist, so the answer
  // does not reveal that it is there.
  std::string theirs = w.meeting(w.other);
  expect_error(capture::start(w.app().store(), w.owner, theirs, true), ErrorKind::NotFound, "Não encontrado.");
  // With no attendees there is nobody whose consent could be missing, so the start goes through
  // and the audit counts 0.
  auto [m, id] = w.recording();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(w.text("SELECT detail FROM audit_events WHERE action = 'capture.started'"), "consent=v1 attendees=0");
}

// ---- pause, resume, stop ----

TEST(CapturePause, MovesBetweenRecordingAndPausedAndCountsThePause) {
  World w;
  std::string m = w.meeting();
  // Three different conflicts are told apart in these tests: no capture at all (here), a capture
  // already in the state asked for (below), and a capture that has ended (after a stop).
  expect_error(capture::pause(w.app().store(), w.owner, m), ErrorKind::Conflict, "Não há gravação aberta.");
  expect_error(capture::resume(w.app().store(), w.owner, m), ErrorKind::Conflict, "Não há gravação aberta.");
  ASSERT_TRUE(capture::start(w.app().store(), w.owner, m, true));

  expect_error(capture::resume(w.app().store(), w.owner, m), ErrorKind::Conflict, "A gravação já está nesse estado.");
  w.t.clock->advance(10s);
  auto paused = capture::pause(w.app().store(), w.owner, m);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->state, "paused");
  EXPECT_EQ(paused->paused_at, "2025-03-04T12:00:10.000Z");
  expect_error(capture::pause(w.app().store(), w.owner, m), ErrorKind::Conflict, "A gravação já está nesse estado.");

  // The clock is now 14.5 s past the start, but the view was paused at 10 s and elapsed_ms
  // measures up to paused_at.
  w.t.clock->advance(4500ms);
  EXPECT_EQ(capture::elapsed_ms(*paused, w.t->now()), 10000) << "a pause holds the clock";
  auto resumed = capture::resume(w.app().store(), w.owner, m);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, "recording");
  EXPECT_EQ(resumed->paused_at, std::nullopt);
  // Resume closes the pause by adding its length to paused_ms: from 10 s to 14.5 s is 4500 ms.
  // From then on that sum is taken off the running time.
  EXPECT_EQ(resumed->paused_ms, 4500);

  // Pause and resume within one millisecond add nothing.
  ASSERT_TRUE(capture::pause(w.app().store(), w.owner, m));
  auto again = capture::resume(w.app().store(), w.owner, m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->paused_ms, 4500);
  // The one event counted is the start.
  EXPECT_EQ(w.count("SELECT count(*) FROM audit_events WHERE action LIKE 'capture.%'"), 1) << "no audit for pauses";
}

TEST(CaptureStop, StopOfAPausedCaptureKeepsTheElapsedTimeOfThePause) {
  World w;
  auto [m, id] = w.recording();
  w.t.clock->advance(61234ms);
  auto paused = capture::pause(w.app().store(), w.owner, m);
  ASSERT_TRUE(paused);
  const std::int64_t at_pause = capture::elapsed_ms(*paused, w.t->now());
  EXPECT_EQ(at_pause, 61234);
  w.t.clock->advance(30s);
  // Stopping while paused has to close the open pause itself. The stop comes 91234 ms after the
  // start, and the 30000 ms since the pause go into paused_ms, which leaves the 61234 ms shown at
  // the pause.
  auto stopped = capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, capture::Stopped::Queued);

  // Asking with a time one hour ahead shows that a stopped capture no longer depends on now: its
  // length ends at stopped_at. The offset for a next chunk stands still with it.
  auto view = capture::latest(w.t->conn(), w.owner.id, m, w.t->now() + 1h);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->state, "stopped");
  EXPECT_EQ((*view)->paused_ms, 30000);
  EXPECT_EQ((*view)->paused_at, std::nullopt);
  EXPECT_EQ(capture::elapsed_ms(**view, w.t->now() + 1h), at_pause);
  EXPECT_EQ((*view)->next_offset_ms, at_pause);

  expect_error(capture::pause(w.app().store(), w.owner, m), ErrorKind::Conflict, "A gravação já terminou.");
  expect_error(capture::resume(w.app().store(), w.owner, m), ErrorKind::Conflict, "A gravação já terminou.");
}

// A stop that names the length recorded at its press ends the recording there, however late it
// comes: what the capture counted past the press is added to its pauses, never more than it
// counted. One that names another capture stops nothing.
TEST(CaptureStop, AStopEndsTheRecordingAtTheLengthItsPressNamed) {
  struct Case {
    const char* name;
    bool paused;            // paused 61.234 s in, 30 s before the stop
    std::int64_t at_ms;     // the length named; counted 61234 ms either way
    std::int64_t recorded;  // the stopped capture's length
  };
  // The named length is reached by adding to paused_ms. In the first case 61234 - 31234 = 30000 ms
  // are added. In the second the open pause gives 30000 and the named length another 1234, so
  // 91234 - 31234 = 60000. A length of 90000 lies above the 61234 counted, so nothing is added and
  // the capture does not grow. A length of 0 turns all 61234 ms into pause.
  const Case cases[] = {
      {"recording, stop posted 30 s after its press", false, 31234, 31234},
      {"paused, press before the pause came in", true, 60000, 60000},
      {"more than the capture counted", false, 90000, 61234},
      {"at the start", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto [m, id] = w.recording();
    w.t.clock->advance(61234ms);
    if (c.paused) {
      ASSERT_TRUE(capture::pause(w.app().store(), w.owner, m));
      w.t.clock->advance(30s);
    }
    capture::StopAsk asked = capture::StopAsk::all_stored();
    asked.capture_id = id;
    asked.at_ms = c.at_ms;
    auto stopped = capture::stop(w.app().recorder(), w.owner, m, asked);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(*stopped, capture::Stopped::Queued);
    auto view = capture::latest(w.t->conn(), w.owner.id, m, w.t->now() + 1h);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(capture::elapsed_ms(**view, w.t->now() + 1h), c.recorded);
    // The cut shows only in paused_ms. stopped_at keeps the time the request came, so the two
    // together still give the recorded length.
    EXPECT_EQ((*view)->stopped_at, domain::time::stamp(w.t->now())) << "stopped when the stop came";
  }

  World w;
  auto [m, id] = w.recording();
  capture::StopAsk asked;
  asked.capture_id = "another-capture";
  // The named capture must be the meeting's own, or the stop is refused before it changes
  // anything: the state stays recording and no job is queued.
  expect_error(capture::stop(w.app().recorder(), w.owner, m, asked), ErrorKind::Conflict,
               "Não há gravação para parar.");
  EXPECT_EQ(w.text("SELECT state FROM captures WHERE id = ?1", {id}), "recording");
  EXPECT_EQ(w.count("SELECT count(*) FROM jobs"), 0);
  asked.capture_id = id;
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, asked));
  // The same stop repeated with a length is answered Already, not with a conflict, so a client
  // that kept its stop and sends it late can treat it as done.
  asked.at_ms = 5;
  auto again = capture::stop(w.app().recorder(), w.owner, m, asked);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, capture::Stopped::Already) << "a kept stop of a capture stopped since";
}

TEST(CaptureStop, StopTwiceQueuesOneTranscriptionAndWakesTheWorker) {
  World w;
  std::string m = w.meeting();
  expect_error(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored()), ErrorKind::Conflict,
               "Não há gravação para parar.");
  auto started = capture::start(w.app().store(), w.owner, m, true);
  ASSERT_TRUE(started);
  // The two chunks give the audit detail its "chunks=2" below.
  ASSERT_TRUE(w.upload(m, started->id, 0, "a"));
  ASSERT_TRUE(w.upload(m, started->id, 1, "b"));
  w.t->wake.wait_for(0ms);  // drop any earlier signal

  auto first = capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, capture::Stopped::Queued);
  EXPECT_TRUE(w.t->wake.wait_for(0ms)) << "the worker is woken after the commit";
  Meeting row = meeting_row(w, m);
  EXPECT_EQ(row.status, MeetingStatus::Processing);
  EXPECT_EQ(row.status_detail, "Na fila para transcrever.");
  EXPECT_EQ(w.text("SELECT detail FROM audit_events WHERE action = 'capture.stopped'"), "chunks=2");

  auto second = capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, capture::Stopped::Already);
  // The wait after the first stop used up its signal, so a signal here could only come from the
  // second stop.
  EXPECT_FALSE(w.t->wake.wait_for(0ms)) << "nothing new to do";

  auto jobs = jobs::for_meeting(*w.t->conn(), w.owner.id, m);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].kind, "transcribe");
  EXPECT_EQ((*jobs)[0].state, "pending");
  // The job names its capture in the payload, and its idempotency key is built from the same id.
  // That key is what holds a capture to one transcription, however often a stop is sent.
  EXPECT_EQ((*jobs)[0].payload.text("capture_id"), started->id);
  EXPECT_EQ(w.text("SELECT idempotency_key FROM jobs"), "transcribe:" + started->id);
  EXPECT_EQ(w.count("SELECT count(*) FROM audit_events WHERE action = 'capture.stopped'"), 1);
}

TEST(CaptureStop, AFailureRollsBackEveryStatement) {
  World w;
  auto [m, id] = w.recording();
  // The queue already holds a job of that key: stopping still succeeds, the job stays one.
  ASSERT_TRUE(jobs::enqueue(*w.t->conn(), w.owner.id, m, "transcribe", "transcribe:" + id, nlohmann::json::object(),
                            recording::kNow));
  // The job enqueued above has the very key that stop builds, so its own enqueue meets a
  // duplicate. That has to count as success: an error here would leave the capture impossible to
  // stop.
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored()));
  EXPECT_EQ(w.count("SELECT count(*) FROM jobs"), 1);

  // A meeting moved on behind the capture's back: the status move fails and nothing is kept.
  auto [m2, id2] = w.recording();
  // Written straight into the table so that the meeting is no longer live when stop tries to move
  // it to processing.
  ASSERT_TRUE(w.t->conn()->execute("UPDATE meetings SET status = 'review' WHERE id = ?1", {m2}));
  ASSERT_FALSE(capture::stop(w.app().recorder(), w.owner, m2, capture::StopAsk::all_stored()));
  // Stop writes the capture's state, the job and the audit event in one transaction with the
  // status move. Each is looked up on its own, so a write taken out of that transaction would show
  // here.
  EXPECT_EQ(w.text("SELECT state FROM captures WHERE id = ?1", {id2}), "recording");
  EXPECT_EQ(w.count("SELECT count(*) FROM jobs WHERE meeting_id = ?1", {m2}), 0);
  EXPECT_EQ(w.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action = 'capture.stopped'", {m2}), 0);
}

// ---- elapsed time, newest capture, banner ----

TEST(CaptureElapsed, Table) {
  // This table needs no database: each view is filled by hand and measured against this fixed
  // time, ten minutes after the usual start.
  const auto now = *domain::time::parse_rfc3339("2025-03-04T12:10:00.000Z");
  // The end of the measured span is stopped_at, else paused_at, else now. The start and paused_ms
  // are taken off, and the result never goes below 0. The sub-millisecond case runs from .0004 to
  // 1.0003 s, 999.9 ms, and gives 999: cutting each time to milliseconds before subtracting would
  // give 1000. In the "never negative" case 600000 - 9999999 becomes 0.
  struct Case {
    const char* why;
    std::string started;
    std::optional<std::string> paused_at;
    std::optional<std::string> stopped_at;
    std::int64_t paused_ms;
    std::int64_t want;
  } cases[] = {
      {"running: now minus start", "2025-03-04T12:00:00.000Z", {}, {}, 0, 600000},
      {"running minus finished pauses", "2025-03-04T12:00:00.000Z", {}, {}, 1500, 598500},
      {"paused: up to the pause", "2025-03-04T12:00:00.000Z", "2025-03-04T12:01:00.000Z", {}, 0, 60000},
      {"stopped wins over paused", "2025-03-04T12:00:00.000Z", "2025-03-04T12:01:00.000Z", "2025-03-04T12:02:00.000Z",
       0, 120000},
      {"sub-millisecond rest cut off", "2025-03-04T12:00:00.0004Z", {}, "2025-03-04T12:00:01.0003Z", 0, 999},
      {"unparsable start", "yesterday", {}, {}, 0, 0},
      {"unparsable end falls back to now", "2025-03-04T12:00:00.000Z", {}, "later", 0, 600000},
      {"never negative", "2025-03-04T12:00:00.000Z", {}, {}, 9999999, 0},
      {"start after now", "2025-03-04T13:00:00.000Z", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    CaptureView v;
    v.started_at = c.started;
    v.paused_at = c.paused_at;
    v.stopped_at = c.stopped_at;
    v.paused_ms = c.paused_ms;
    EXPECT_EQ(capture::elapsed_ms(v, now), c.want) << c.why;
  }
}

TEST(CaptureView, JsonHasExactlyTheElevenKeys) {
  World w;
  auto [m, id] = w.recording();
  // The only chunk has number 4, so chunks and next_seq part ways: one row is stored, but the next
  // number is the highest plus one, 5. The gap from 0 to 3 is not filled.
  ASSERT_TRUE(w.upload(m, id, 4, "x"));
  w.t.clock->advance(2s);
  auto view = capture::latest(w.t->conn(), w.owner.id, m, w.t->now());
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->chunks, 1);
  EXPECT_EQ((*view)->next_seq, 5);
  EXPECT_EQ((*view)->next_offset_ms, 2000);
  // ordered_json keeps the keys as they were written, where plain json would sort them, so the
  // comparison below checks their order as well as their names.
  auto doc = nlohmann::ordered_json::parse(capture::to_json(**view));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "meeting_id", "state", "started_at", "paused_at", "paused_ms",
                                            "stopped_at", "consent_at", "chunks", "next_seq", "next_offset_ms"}));
  // Times that are not set are written as null and keep their key, so a reader finds the same keys
  // in every state.
  EXPECT_TRUE(doc["paused_at"].is_null());
  EXPECT_TRUE(doc["stopped_at"].is_null());
  EXPECT_EQ(doc["id"], id);
  EXPECT_EQ(doc["next_seq"], 5);
  EXPECT_EQ(doc["state"], "recording");
}

TEST(CaptureLiveFor, TheLiveMeetingUpdatedLastWithItsCapture) {
  World w;
  // Two layers: the outer result says whether the query worked, the inner optional whether there
  // is a live meeting. Having none is not an error.
  auto none = capture::live_for(w.t->conn(), w.owner.id, w.t->now());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto [first, first_capture] = w.recording();
  // Both captures are live at once, and the second starts and is paused later, so it is the one to
  // show. It ran from 1 s to 4 s and was then paused, so the banner says 3000 ms even though 5 s
  // more have passed.
  w.t.clock->advance(1s);
  auto [second, second_capture] = w.recording();
  w.t.clock->advance(3s);
  ASSERT_TRUE(capture::pause(w.app().store(), w.owner, second));
  w.t.clock->advance(5s);
  auto banner = capture::live_for(w.t->conn(), w.owner.id, w.t->now());
  ASSERT_TRUE(banner && *banner);
  EXPECT_EQ((*banner)->meeting_id, second);
  EXPECT_EQ((*banner)->meeting_title, "Weekly");
  EXPECT_EQ((*banner)->state, "paused");
  EXPECT_EQ((*banner)->elapsed_ms, 3000);
  EXPECT_EQ((*banner)->started_at, "2025-03-04T12:00:01.000Z");

  // The two live meetings belong to the first owner, so the other user sees no banner.
  auto theirs = capture::live_for(w.t->conn(), w.other.id, w.t->now());
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(*theirs);

  // A live meeting without a capture gives no banner.
  std::string bare = w.meeting(w.other);
  // Start creates the capture together with the live status, so a live meeting without one has to
  // be written by hand.
  ASSERT_TRUE(w.t->conn()->execute(
      "UPDATE meetings SET status = 'live', consent_confirmed_at = ?2, updated_at = ?2 WHERE id = ?1",
      {bare, "2030-01-01T00:00:00.000Z"}));
  auto bare_banner = capture::live_for(w.t->conn(), w.other.id, w.t->now());
  ASSERT_TRUE(bare_banner);
  EXPECT_FALSE(*bare_banner);
}

// ---- progress ----

TEST(CaptureProgress, CountsChunksAndOpenRegenerations) {
  World w;
  std::string draft = w.meeting();
  auto fresh = capture::progress(w.app().store(), w.owner, draft);
  ASSERT_TRUE(fresh);
  // Compared as text, which fixes the order of the keys and the null detail. A draft without a
  // capture gives zeros, not an error.
  EXPECT_EQ(capture::to_json(*fresh), R"({"status":"draft","detail":null,"transcribed":0,"total":0,"regenerating":0})");

  auto [m, id] = w.recording();
  ASSERT_TRUE(w.upload(m, id, 0, "a"));
  ASSERT_TRUE(w.upload(m, id, 1, "b"));
  ASSERT_TRUE(w.upload(m, id, 2, "c"));
  ASSERT_TRUE(capture::stop(w.app().recorder(), w.owner, m, capture::StopAsk::all_stored()));
  // Marks one of the three chunks as transcribed and its audio as deleted. The row stays, so the
  // total remains 3 and transcribed becomes 1.
  ASSERT_TRUE(w.t->conn()->execute(
      "UPDATE audio_chunks SET transcribed_at = ?1, audio_deleted_at = ?1 WHERE capture_id = ?2 AND seq = 0",
      {recording::kNow, id}));
  int n = 0;
  // One job in each state. Pending, running and retrying count as open, failed and succeeded do
  // not, which gives 3. The transcribe job queued by the stop is pending too but of another kind,
  // so it must not make it 4.
  for (const char* state : {"pending", "running", "retrying", "failed", "succeeded"}) {
    ASSERT_TRUE(jobs::enqueue(*w.t->conn(), w.owner.id, m, "regenerate", "regenerate:" + std::to_string(n++),
                              nlohmann::json::object(), recording::kNow));
    // The job is enqueued first and then forced into the wanted state. n has already moved on, so
    // n - 1 names the job just added.
    ASSERT_TRUE(w.t->conn()->execute("UPDATE jobs SET state = ?1 WHERE idempotency_key = ?2",
                                     {state, "regenerate:" + std::to_string(n - 1)}));
  }
  auto p = capture::progress(w.app().store(), w.owner, m);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      capture::to_json(*p),
      R"({"status":"processing","detail":"Na fila para transcrever.","transcribed":1,"total":3,"regenerating":3})");

  expect_error(capture::progress(w.app().store(), w.other, m), ErrorKind::NotFound, "Não encontrado.");
  // A meeting being deleted is hidden even from its owner, with the same answer as for someone
  // else's.
  ASSERT_TRUE(w.t->conn()->execute("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {m}));
  expect_error(capture::progress(w.app().store(), w.owner, m), ErrorKind::NotFound, "Não encontrado.");
}

}  // namespace
