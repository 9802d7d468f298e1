// The job queue and the worker that runs it: enqueueing, claims and leases, back-off, the
// outcome of a step and what a final failure does, the runs of due jobs.
//
// Covers src/jobs/queue.cpp and src/top/worker.cpp.
#include "jobs/queue.hpp"
#include "top/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "support/support.hpp"
#include "upkeep/backups.hpp"

using app::App;
using base::AppError;
using core::Meeting;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Status = core::MeetingStatus;

constexpr const char* kOwner = "owner-1";
constexpr const char* kOther = "owner-2";
// The fixture clock's starting time as stored text; the tests compare stamps as strings, down to
// the milliseconds.
constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

struct Fixture : testsupport::AppFixture {
  Fixture() {
    for (const char* id : {kOwner, kOther}) add_user(id);
  }

  // The status text written here serves as a marker: a test that finds it unchanged knows that no
  // outcome touched the meeting.
  std::string meeting(Status status, const std::string& owner = kOwner) {
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, title, timezone, source, status, status_detail, consent_confirmed_at, "
        "created_at, updated_at) VALUES (?1, ?2, 'Weekly', 'UTC', 'manual', ?3, 'Na fila para transcrever.', ?4, ?4, ?4)",
        {id, owner, status.word(), kNow});
    return id;
  }

  // True when a job was added, false when the key already existed. A database error also returns
  // false, but it fails the test first.
  bool enqueue(const std::string& kind, const std::string& key, std::optional<std::string> owner = kOwner,
               std::optional<std::string> meeting = std::nullopt, const json& payload = json::object()) {
    auto r = jobs::enqueue(*t->conn(), owner, meeting, kind, key, payload, t->now_stamp());
    EXPECT_TRUE(r) << (r ? "" : r.error().detail());
    return r && *r;
  }

  // The result has two layers: an error, or an empty optional when no job is due. Either one fails
  // the test and gives an empty job, so the caller goes on with blank values.
  jobs::ClaimedJob claim() {
    auto r = jobs::claim(app().store());
    EXPECT_TRUE(r && *r) << "a job is due";
    return r && *r ? **r : jobs::ClaimedJob{};
  }

  // A failed query is not taken for an empty queue: it fails the test and returns false.
  bool nothing_due() {
    auto r = jobs::claim(app().store());
    EXPECT_TRUE(r);
    return r && !*r;
  }

  // Tests read this row by position: 0 state, 1 attempts, 2 max_attempts, 3 run_after, 4
  // locked_at, 5 last_error, 6 payload, 7 owner_id, 8 meeting_id, 9 created_at. A new column
  // belongs at the end, or those numbers shift.
  db::Row job_row(const std::string& key) {
    return row(
        "SELECT state, attempts, max_attempts, run_after, locked_at, last_error, payload, owner_id, meeting_id, "
        "created_at FROM jobs WHERE idempotency_key = ?1",
        {key});
  }

  Meeting meeting_row(const std::string& id) {
    auto m = app::query_meeting(*t->conn(), fmt::format("SELECT {} FROM meetings WHERE id = ?1", app::MEETING_COLUMNS),
                                {id});
    EXPECT_TRUE(m);
    return m ? *m : Meeting{};
  }

  // The number of jobs that match the condition; -1 when the query fails.
  std::int64_t count_jobs(const std::string& where) {
    // The condition is pasted into the SQL as it stands, so "1" counts the whole table.
    auto r = t->conn()->query_one("SELECT count(*) FROM jobs WHERE " + where);
    return r ? r->i64(0) : -1;
  }
};

// ---- Queue ----

TEST(Enqueue, OneKeyGivesOneJob) {
  Fixture f;
  const std::string m = f.meeting(Status::Processing);
  EXPECT_TRUE(f.enqueue("transcribe", "transcribe:c1", kOwner, m, json{{"capture_id", "c1"}}));
  // The second call differs only in its payload. It adds nothing, and the checks below find the
  // first payload still stored.
  EXPECT_FALSE(f.enqueue("transcribe", "transcribe:c1", kOwner, m, json{{"capture_id", "other"}}));
  EXPECT_EQ(f.count_jobs("1"), 1);
  auto row = f.job_row("transcribe:c1");
  EXPECT_EQ(row.text(0), "pending");
  EXPECT_EQ(row.i64(1), 0);
  EXPECT_EQ(row.i64(2), 5);
  EXPECT_EQ(row.text(3), kNow) << "due at once";
  EXPECT_EQ(row.text(6), R"({"capture_id":"c1"})") << "the first payload, as compact JSON";
  EXPECT_EQ(row.text(8), m);
  EXPECT_EQ(row.text(9), kNow);

  EXPECT_TRUE(f.enqueue("delete_meeting", "delete:" + m, kOwner, m, json{{"meeting_id", m}}));
  // Deletions get ten attempts, the other kinds checked here five.
  EXPECT_EQ(f.job_row("delete:" + m).i64(2), 10);
  EXPECT_TRUE(f.enqueue("retention_sweep", "retention:2025-03-04T12", std::nullopt));
  EXPECT_TRUE(f.job_row("retention:2025-03-04T12").is_null(7));
}

TEST(Claim, LeaseExpiryAndReclaim) {
  Fixture f;
  f.enqueue("summarize", "summarize:c1", kOwner, f.meeting(Status::Processing), json{{"capture_id", "c1"}});
  const jobs::ClaimedJob first = f.claim();
  EXPECT_EQ(first.kind, "summarize");
  EXPECT_EQ(first.owner_id, kOwner);
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(first.max_attempts, 5);
  EXPECT_EQ(first.payload.text("capture_id"), "c1");
  // The lease is the time of the claim, the same stamp that is stored in locked_at.
  EXPECT_EQ(first.lease, kNow);
  auto row = f.job_row("summarize:c1");
  EXPECT_EQ(row.text(0), "running");
  EXPECT_EQ(row.text(4), kNow);
  EXPECT_TRUE(f.nothing_due()) << "a running job is held by its claim";

  f.t.clock->advance(599s);
  EXPECT_TRUE(f.nothing_due()) << "599 s old";
  f.t.clock->advance(1s);
  EXPECT_TRUE(f.nothing_due()) << "exactly 600 s old is not yet expired";
  // The lease is now 600.001 s old, just past the limit, so the job can be claimed again while its
  // row still says "running".
  f.t.clock->advance(1ms);
  const jobs::ClaimedJob second = f.claim();
  EXPECT_EQ(second.id, first.id);
  // The second claim counts as a new attempt although the first one recorded no outcome.
  EXPECT_EQ(second.attempts, 2);
  EXPECT_EQ(second.lease, "2025-03-04T12:10:00.001Z");
}

TEST(Claim, DueOrderAndRunAfter) {
  Fixture f;
  f.enqueue("regenerate", "regenerate:late");
  // The clock goes back so that the job inserted second is due first, at 11:59:55. Claiming by
  // insertion order would pick the wrong one.
  f.t.clock->advance(-5s);
  f.enqueue("regenerate", "regenerate:early");
  f.t.clock->advance(5s);
  const std::string early =
      f.t->conn()->query_one("SELECT id FROM jobs WHERE idempotency_key = 'regenerate:early'")->text(0);
  EXPECT_EQ(f.claim().id, early);

  // A retrying job whose run_after is one millisecond in the future waits.
  ASSERT_TRUE(f.t->conn()->execute(
      "UPDATE jobs SET state = 'retrying', run_after = '2025-03-04T12:00:00.001Z' WHERE idempotency_key = 'regenerate:late'"));
  EXPECT_TRUE(f.nothing_due());
  f.t.clock->advance(1ms);
  // Still the first attempt: the retrying state was written by hand and the job had not been
  // claimed before. The early job does not interfere, as it is running under its own lease.
  EXPECT_EQ(f.claim().attempts, 1);
}

// A broken payload does not make the claim fail. The job is handed out with a null payload, and
// reading a member gives an empty string.
TEST(Claim, PayloadThatIsNotJsonReadsAsNull) {
  Fixture f;
  f.enqueue("regenerate", "regenerate:s1");
  ASSERT_TRUE(f.t->conn()->execute("UPDATE jobs SET payload = '{not json'"));
  const jobs::ClaimedJob job = f.claim();
  EXPECT_TRUE(job.payload.json().is_null());
  EXPECT_EQ(job.payload.text("section_id"), "");
}

TEST(Payload, TextMembers) {
  // A number, a missing member, an array, null and empty text all read as an empty string, so a
  // caller cannot tell a missing member from an empty one.
  const struct {
    const char* stored;
    const char* value;
  } cases[] = {
      {R"({"section_id":"s1"})", "s1"},
      {R"({"section_id":7})", ""},
      {R"({"other":"s1"})", ""},
      {R"(["section_id"])", ""},
      {"null", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::Payload::parse(c.stored).text("section_id"), c.value) << c.stored;
}

// From the first attempt on, the delay is 5 s doubled for each earlier attempt: attempt 3 gives 5
// * 2 * 2 = 20 and attempt 7 gives 320. Attempt 8 would give 640 and is held at 600. Zero is
// treated like one, and 100 shows that a large count stays at the limit.
TEST(Backoff, DelaysDoubleFromFiveSecondsUpToTenMinutes) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 5},    {1, 5},    {2, 10},   {3, 20},  {4, 40},
                                                         {5, 80},   {6, 160},  {7, 320},  {8, 600}, {9, 600},
                                                         {10, 600}, {11, 600}, {100, 600}};
  for (auto [attempts, delay] : cases) EXPECT_EQ(jobs::retry_delay_s(attempts), delay) << attempts;
}

TEST(JobErrors, RetryRules) {
  using outbound::ProviderError;
  using K = outbound::ProviderErrorKind;
  // Each entry is converted to a JobError from a provider, application or database error. A
  // status, when there is one, is added to the text as "(HTTP 429)". For the HTTP kind, 429 and
  // the 5xx statuses tried here can be retried, while the other 4xx ones and a missing status
  // cannot. Internal causes are replaced by a general sentence.
  const struct {
    const char* name;
    jobs::JobError error;
    std::string message;
    bool retryable;
  } cases[] = {
      {"time-out", ProviderError{"O provedor estourou o tempo.", std::nullopt, K::Timeout},
       "O provedor estourou o tempo.", true},
      {"429", ProviderError{"O provedor recusou a chamada.", 429, K::HttpStatus},
       "O provedor recusou a chamada. (HTTP 429)", true},
      {"500", ProviderError{"x", 500, K::HttpStatus}, "x (HTTP 500)", true},
      {"503", ProviderError{"x", 503, K::HttpStatus}, "x (HTTP 503)", true},
      {"400", ProviderError{"x", 400, K::HttpStatus}, "x (HTTP 400)", false},
      {"401", ProviderError{"x", 401, K::HttpStatus}, "x (HTTP 401)", false},
      {"404", ProviderError{"x", 404, K::HttpStatus}, "x (HTTP 404)", false},
      {"499", ProviderError{"x", 499, K::HttpStatus}, "x (HTTP 499)", false},
      {"status kind without a status", ProviderError{"x", std::nullopt, K::HttpStatus}, "x", false},
      {"permanent", ProviderError{"A resposta do provedor passou do limite.", std::nullopt, K::Permanent},
       "A resposta do provedor passou do limite.", false},
      {"unavailable", ProviderError{"x", 503, K::Unavailable}, "x (HTTP 503)", true},
      {"internal", AppError::internal("disk I/O error"), "Erro interno. O registro tem o id do pedido.", true},
      {"invalid", AppError::invalid("Preencha o título."), "Preencha o título.", false},
      {"conflict", AppError::conflict("A reunião mudou."), "A reunião mudou.", false},
      {"no row", db::DbError{0, "", true}, "Não encontrado.", false},
      {"constraint", db::DbError{19 /* SQLITE_CONSTRAINT */, "UNIQUE constraint failed", false},
       "Isso conflita com um registro existente.", false},
      {"busy", db::DbError{5 /* SQLITE_BUSY */, "database is locked", false},
       "Erro interno. O registro tem o id do pedido.", true},
      {"json", jobs::JobError::from_json(std::runtime_error("parse error")),
       "Erro interno. O registro tem o id do pedido.", true},
      {"permanent text", jobs::JobError::permanent("A reunião não está marcada para apagar."),
       "A reunião não está marcada para apagar.", false},
  };
  // The case name goes into the failure message, since one loop runs the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message) << c.name;
    EXPECT_EQ(c.error.retryable, c.retryable) << c.name;
  }
}

// ---- Outcomes ----

TEST(Outcome, SuccessClearsTheClaim) {
  Fixture f;
  f.enqueue("regenerate", "regenerate:s1");
  const auto job = f.claim();
  f.t.clock->advance(3s);
  // An empty result stands for success; failures are passed as std::unexpected.
  ASSERT_TRUE(jobs::record_outcome(f.app(), job, {}));
  auto row = f.job_row("regenerate:s1");
  EXPECT_EQ(row.text(0), "succeeded");
  // Column 4 is the lease and column 5 the last error: both are null after a success.
  EXPECT_TRUE(row.is_null(4));
  EXPECT_TRUE(row.is_null(5));
}

TEST(Outcome, RetryWithBackoffAndTheMeetingText) {
  Fixture f;
  const std::string m = f.meeting(Status::Processing);
  f.enqueue("transcribe", "transcribe:c1", kOwner, m);
  const auto job = f.claim();
  // The first of five attempts fails, so the delay is 5 s: run_after moves from 12:00:00 to
  // 12:00:05, and the meeting's text names the same delay and count.
  ASSERT_TRUE(
      jobs::record_outcome(f.app(), job, std::unexpected(jobs::JobError("O provedor estourou o tempo.", true))));
  auto row = f.job_row("transcribe:c1");
  EXPECT_EQ(row.text(0), "retrying");
  EXPECT_EQ(row.text(3), "2025-03-04T12:00:05.000Z");
  EXPECT_TRUE(row.is_null(4));
  EXPECT_EQ(row.text(5), "O provedor estourou o tempo.");
  const Meeting after = f.meeting_row(m);
  EXPECT_EQ(after.status, Status::Processing);
  EXPECT_EQ(after.status_detail,
            "O provedor estourou o tempo. Nova tentativa em 5 s (1 de 5). Suas notas estão salvas.");

  // One millisecond short of the delay the job still waits; the next step makes it due.
  f.t.clock->advance(4999ms);
  EXPECT_TRUE(f.nothing_due());
  f.t.clock->advance(1ms);
  EXPECT_EQ(f.claim().attempts, 2);
}

// An internal failure shows the people only the sentence that names the request id; the job's log
// lines name its cause, on each retry and on the final failure.
TEST(Outcome, TheLogNamesTheCauseOfAnInternalFailure) {
  Fixture f;
  f.enqueue("regenerate", "k");
  // The claims below become attempts 4 and 5 of 5, so the same error first leads to a retry and
  // then to the final failure.
  ASSERT_TRUE(f.t->conn()->execute("UPDATE jobs SET attempts = 3"));
  const jobs::JobError error(AppError::internal("database disk image is malformed"));
  // The capture has to span both outcomes, because the log lines are read from standard output.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(error)));
  // An hour is longer than the longest delay of 600 s, so the retry is due for certain.
  f.t.clock->advance(1h);
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(error)));
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.job_row("k").text(5), AppError::internal("x").display()) << "the stored text is the shown one";
  std::vector<std::string> lines;
  std::istringstream in(logged);
  // Other log lines may be mixed in, so only the two job messages are kept.
  for (std::string line; std::getline(in, line);)
    if (line.find("\"job retrying\"") != std::string::npos || line.find("\"job failed\"") != std::string::npos)
      lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << logged;
  for (const std::string& line : lines)
    EXPECT_NE(line.find(R"("cause":"database disk image is malformed")"), std::string::npos) << line;
}

TEST(Outcome, FinalFailureMovesAProcessingMeetingToFailed) {
  // Two ways to fail for good: a retryable error on the last allowed attempt, and a permanent
  // error on the first. The opening of the meeting's text depends on the kind of job.
  const struct {
    const char* kind;
    std::int64_t attempts;  // of the claim that fails
    bool retryable;
    const char* detail;
  } cases[] = {
      {"summarize", 5, true, "O resumo falhou: O provedor recusou a chamada. Suas notas estão salvas."},
      {"transcribe", 1, false, "A transcrição parou: O provedor recusou a chamada. Suas notas estão salvas."},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string m = f.meeting(Status::Processing);
    f.enqueue(c.kind, "k", kOwner, m);
    // One less than the wanted number, because the claim itself adds one.
    ASSERT_TRUE(f.t->conn()->execute("UPDATE jobs SET attempts = ?1", {c.attempts - 1}));
    const auto job = f.claim();
    ASSERT_EQ(job.attempts, c.attempts);
    ASSERT_TRUE(jobs::record_outcome(f.app(), job,
                                     std::unexpected(jobs::JobError("O provedor recusou a chamada.", c.retryable))));
    auto row = f.job_row("k");
    EXPECT_EQ(row.text(0), "failed") << c.kind;
    // A final failure plans no further run, so the due time keeps its old value.
    EXPECT_EQ(row.text(3), kNow) << "run_after unchanged";
    EXPECT_EQ(row.text(5), "O provedor recusou a chamada.");
    const Meeting after = f.meeting_row(m);
    EXPECT_EQ(after.status, Status::Failed) << c.kind;
    EXPECT_EQ(after.status_detail, c.detail);
  }
}

TEST(Outcome, MeetingTextsAreCutTo300Characters) {
  Fixture f;
  const std::string m = f.meeting(Status::Processing);
  f.enqueue("summarize", "k", kOwner, m);
  // 400 letters already exceed the limit, so the sentence about the next attempt is cut off and
  // only 300 letters remain.
  const std::string message(400, 'e');
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError(message, true))));
  const auto detail = f.meeting_row(m).status_detail;
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, std::string(300, 'e'));

  // Characters, not bytes: 299 ASCII letters and then two-byte letters.
  std::string accented(299, 'a');
  // Each added letter takes two bytes in UTF-8. The kept text ends with the first of them: 300
  // characters in 301 bytes. A cut at 300 bytes would split that letter.
  for (int i = 0; i < 50; ++i) accented += "\xc3\xa7";
  // Makes the same job due again at once, so the second message can be recorded without moving the
  // clock.
  ASSERT_TRUE(f.t->conn()->execute("UPDATE jobs SET state = 'retrying', run_after = ?1", {kNow}));
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError(accented, true))));
  EXPECT_EQ(f.meeting_row(m).status_detail, std::string(299, 'a') + "\xc3\xa7");
}

TEST(Outcome, OtherKindsAndMeetingsThatMovedOnAreLeftAlone) {
  // These kinds leave a processing meeting as it is, after a retry as well as after a final
  // failure.
  for (const char* kind : {"regenerate", "delete_meeting", "retention_sweep"}) {
    Fixture f;
    const std::string m = f.meeting(Status::Processing);
    f.enqueue(kind, "k1", kOwner, m);
    // Two jobs are needed: the first outcome puts its job off by 5 s, so the second claim gets the
    // other one while the clock stands still.
    f.enqueue(kind, "k2", kOwner, m);
    ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError("x", true))));
    ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError("x", false))));
    const Meeting after = f.meeting_row(m);
    EXPECT_EQ(after.status, Status::Processing) << kind;
    EXPECT_EQ(after.status_detail, "Na fila para transcrever.") << kind;
  }
  Fixture f;
  // Here the kind would touch a meeting, but this one is already in review, so neither its status
  // nor its text may change.
  const std::string m = f.meeting(Status::Review);
  f.enqueue("summarize", "k1", kOwner, m);
  f.enqueue("summarize", "k2", kOwner, m);
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError("x", true))));
  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError("x", false))));
  const Meeting after = f.meeting_row(m);
  EXPECT_EQ(after.status, Status::Review);
  EXPECT_EQ(after.status_detail, "Na fila para transcrever.");
}

TEST(Outcome, ARunThatOutlivedItsLeaveNeverOverwritesTheNewerClaim) {
  Fixture f;
  const std::string m = f.meeting(Status::Processing);
  f.enqueue("transcribe", "k", kOwner, m);
  const auto stale = f.claim();
  // One second past the 600 s lease, so the next claim takes over the job while the first run
  // still holds its old claim.
  f.t.clock->advance(601s);
  const auto fresh = f.claim();
  ASSERT_EQ(fresh.attempts, 2);

  // A late success, a late retry and a late permanent failure. Each call reports no error, yet the
  // row keeps the newer claim's state and lease, and the meeting is not touched.
  for (const jobs::JobResult& late : {jobs::JobResult{}, jobs::JobResult(std::unexpected(jobs::JobError("x", true))),
                                      jobs::JobResult(std::unexpected(jobs::JobError("x", false)))}) {
    ASSERT_TRUE(jobs::record_outcome(f.app(), stale, late));
    auto row = f.job_row("k");
    EXPECT_EQ(row.text(0), "running");
    EXPECT_EQ(row.text(4), fresh.lease);
    EXPECT_TRUE(row.is_null(5));
    EXPECT_EQ(f.meeting_row(m).status, Status::Processing);
    EXPECT_EQ(f.meeting_row(m).status_detail, "Na fila para transcrever.");
  }
  // The holder of the current lease can still finish the job after the late results were dropped.
  ASSERT_TRUE(jobs::record_outcome(f.app(), fresh, {}));
  EXPECT_EQ(f.job_row("k").text(0), "succeeded");
}

TEST(Outcome, AFinalDeletionFailureRefreshesTheBackupsOnceNoOtherDeletionIsDue) {
  Fixture f;
  const auto dir = f.t->config.data_dir / "backups";
  std::filesystem::create_directories(dir);
  // Stands in for a backup taken before the deletions; its content is not a database, only its
  // presence matters.
  std::ofstream(dir / "tallyroom-2025-03-01.sqlite") << "old";
  // Two deletions are queued, so the first final failure leaves one waiting and the backups must
  // stay as they are.
  for (const std::string& m : {f.meeting(Status::Deleting), f.meeting(Status::Deleting)})
    f.enqueue("delete_meeting", "delete:" + m, kOwner, m);

  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError::permanent("x"))));
  EXPECT_TRUE(std::filesystem::exists(dir / "tallyroom-2025-03-01.sqlite")) << "another deletion is due";
  EXPECT_EQ(backups::list(f.app().config.data_dir).size(), 1u);

  ASSERT_TRUE(jobs::record_outcome(f.app(), f.claim(), std::unexpected(jobs::JobError::permanent("x"))));
  // After the last deletion the old file is gone, and one new backup named after the clock's day
  // has taken its place.
  EXPECT_EQ(backups::list(f.app().config.data_dir),
            std::vector<std::filesystem::path>{dir / "tallyroom-2025-03-04.sqlite"});
}

// ---- Lookups and listings ----

TEST(Lookups, ProcessingMeetingWhateverItsStatus) {
  Fixture f;
  const std::string deleting = f.meeting(Status::Deleting);
  // Only the two fields that the lookup needs are set; no job row is stored.
  auto job_for = [](std::optional<std::string> owner, std::optional<std::string> meeting) {
    jobs::ClaimedJob j;
    j.owner_id = std::move(owner);
    j.meeting_id = std::move(meeting);
    return j;
  };
  auto c = f.t->conn();
  // Two layers again: the outer one tells of a database error, the inner one whether a meeting was
  // found.
  auto found = jobs::processing_meeting(*c, job_for(kOwner, deleting));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->status, Status::Deleting);
  // No owner, no meeting id, another user's id and an unknown meeting: each gives an empty result,
  // not an error.
  for (const auto& job : {job_for(std::nullopt, deleting), job_for(kOwner, std::nullopt), job_for(kOther, deleting),
                          job_for(kOwner, "no-such-meeting")}) {
    auto none = jobs::processing_meeting(*c, job);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(Lookups, Listings) {
  Fixture f;
  const std::string m = f.meeting(Status::Review);
  // The jobs are one second apart, so their times give a clear order. Only the first three belong
  // to the meeting.
  for (int i = 0; i < 35; ++i) {
    f.enqueue("regenerate", fmt::format("regenerate:{:02}", i), kOwner,
              i < 3 ? std::optional<std::string>(m) : std::nullopt, json{{"section_id", fmt::format("s{}", i)}});
    f.t.clock->advance(1s);
  }
  // The same meeting but another owner: this job must be missing from both listings.
  f.enqueue("regenerate", "regenerate:theirs", kOther, m);
  auto c = f.t->conn();
  auto owner = jobs::for_owner(*c, kOwner);
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->size(), 30u);
  EXPECT_EQ(owner->front().payload.text("section_id"), "s34") << "most recently updated first";
  // 35 jobs with a limit of 30: the list runs from s34 down to s5, and the five oldest are
  // dropped.
  EXPECT_EQ(owner->back().payload.text("section_id"), "s5");
  EXPECT_EQ(owner->front().state, "pending");
  EXPECT_EQ(owner->front().max_attempts, 5);

  auto meeting = jobs::for_meeting(*c, kOwner, m);
  ASSERT_TRUE(meeting);
  ASSERT_EQ(meeting->size(), 3u) << "only the owner's jobs of that meeting";
  // The order is the reverse of the owner's listing.
  EXPECT_EQ((*meeting)[0].payload.text("section_id"), "s0") << "oldest first";
  EXPECT_EQ((*meeting)[2].payload.text("section_id"), "s2");
}

// ---- Running ----

TEST(Run, UnknownKindFailsForGood) {
  Fixture f;
  // No row is stored: dispatch looks at the kind alone before it refuses the job.
  jobs::ClaimedJob job;
  job.kind = "bogus";
  auto r = jobs::dispatch(f.app(), job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown job kind bogus");
  EXPECT_FALSE(r.error().retryable);
}

TEST(Run, RunOneRecordsTheOutcomeWhateverItIs) {
  Fixture f;
  auto none = jobs::run_one(f.app());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  f.enqueue("retention_sweep", "retention:2025-03-04T12", std::nullopt);
  auto ran = jobs::run_one(f.app());
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran);
  auto row = f.job_row("retention:2025-03-04T12");
  EXPECT_EQ(row.i64(1), 1);
  // How the sweep ended is left open; the job must only have left the states it has before and
  // during a run.
  EXPECT_NE(row.text(0), "running");
  EXPECT_NE(row.text(0), "pending");
}

TEST(Run, RunJobsOnceStopsAt500) {
  Fixture f;
  auto empty = jobs::run_jobs_once(f.app());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);

  {
    // One transaction covers the 600 inserts, and its scope closes before the run starts, so the
    // connection is no longer in use here.
    auto c = f.t->conn();
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 600; ++i)
      ASSERT_TRUE(jobs::enqueue(*c, std::nullopt, std::nullopt, "retention_sweep", fmt::format("retention:{}", i),
                                json::object(), kNow));
    ASSERT_TRUE(tx->commit());
  }
  auto ran = jobs::run_jobs_once(f.app());
  ASSERT_TRUE(ran);
  // A single call stops at 500 jobs, which leaves 600 - 500 = 100 pending.
  EXPECT_EQ(*ran, 500);
  EXPECT_EQ(f.count_jobs("state = 'pending'"), 100) << "left for the worker";
}

// ---- Worker ----

TEST(Worker, HourlyBackupAndRetentionSweepOncePerUtcHour) {
  Fixture f;
  jobs::WorkerState state;
  // One second before the hour changes, so a single step below reaches the next hour.
  f.t.clock->set(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 16h + 59min + 59s);
  // True means that a job ran, and then the cycle does not wait. With an idle time of an hour, a
  // wait here would be hard to miss.
  EXPECT_TRUE(jobs::worker_cycle(f.app(), state, 1h)) << "the sweep queued in the first cycle runs at once";
  EXPECT_EQ(state.last_hour, "2025-03-04T16");
  EXPECT_EQ(backups::list(f.app().config.data_dir).size(), 1u);
  EXPECT_EQ(f.count_jobs("idempotency_key = 'retention:2025-03-04T16' AND attempts = 1"), 1);

  // Nothing runs in this cycle, so it does wait; the idle time is short to keep the test quick.
  EXPECT_FALSE(jobs::worker_cycle(f.app(), state, 1ms)) << "same hour: nothing new";
  EXPECT_EQ(f.count_jobs("1"), 1);

  jobs::WorkerState restarted;  // a restart within the hour adds no second sweep
  // A new state knows no last hour and tries to queue the sweep again, but the key for that hour
  // already exists.
  EXPECT_FALSE(jobs::worker_cycle(f.app(), restarted, 1ms));
  EXPECT_EQ(f.count_jobs("1"), 1);

  f.t.clock->advance(1s);  // 17:00:00
  EXPECT_TRUE(jobs::worker_cycle(f.app(), state, 1h));
  EXPECT_EQ(f.count_jobs("idempotency_key = 'retention:2025-03-04T17' AND attempts = 1"), 1);
}

// Runs worker cycles on a thread until stopped, counting finished cycles.
class WorkerThread {
 public:
  // The thread starts inside the initializer list and uses the other members at once, so they must
  // be complete by then. The state belongs to the thread alone.
  WorkerThread(App& app, jobs::WorkerState state, std::chrono::milliseconds idle)
      : app_(app), thread_([this, state, idle]() mutable {
          while (!stop_) {
            jobs::worker_cycle(app_, state, idle);
            // The lock is taken only after the cycle, so a job runs without it.
            std::lock_guard lock(mutex_);
            ++cycles_;
            cv_.notify_all();
          }
        }) {}
  // The order matters: the flag is set first, so the cycle that the signal ends is followed by a
  // check that sees it. Without the signal, join could last as long as the idle wait.
  ~WorkerThread() {
    stop_ = true;
    app_.wake.notify();
    thread_.join();
  }
  // Waits, at most `limit`, until `done` holds after a finished cycle.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = testsupport::kWaitLimit) {
    // The condition is checked at once and after each finished cycle, with the mutex held. The
    // result is false when the limit passes first.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(); });
  }

 private:
  App& app_;
  // Atomic because the destructor writes it while the worker thread reads it without the lock.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  int cycles_ = 0;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // mutex and the condition variable as soon as it starts.
  std::thread thread_;
};

// The first 13 characters of the stamp, such as "2025-03-04T12", are the hour's key. With it set,
// the hourly backup and sweep count as done, and the cycles deal only with the test's own jobs.
jobs::WorkerState hourly_done(App& app) { return jobs::WorkerState{domain::time::stamp(app.now()).substr(0, 13)}; }

TEST(Worker, WakesOnTheNotifierAndNeverLosesAWakeUp) {
  Fixture f;
  // With an idle wait of an hour, only the notifier can make the worker look again in time.
  WorkerThread worker(f.app(), hourly_done(f.app()), 1h);
  // Several rounds, because the signal may come while the worker is waiting or while it is still
  // finishing the previous cycle.
  for (int i = 0; i < 3; ++i) {
    const std::string key = fmt::format("regenerate:{}", i);
    f.enqueue("regenerate", key);
    // Sent after the job is stored, so a worker that wakes finds it.
    f.app().wake.notify();
    EXPECT_TRUE(worker.wait_until([&] {
      return f.count_jobs(fmt::format("idempotency_key = '{}' AND attempts = 1", key)) == 1;
    })) << "job "
        << i << " was not picked up after the signal";
  }
}

TEST(Worker, RunsDueJobsBackToBackThenWaits) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.enqueue("regenerate", fmt::format("regenerate:{}", i));
  jobs::WorkerState state = hourly_done(f.app());
  // Runs on another thread, so the test can put a limit on the time instead of waiting with the
  // cycles.
  auto cycles = std::async(std::launch::async, [&] {
    std::vector<bool> ran;
    // One job per cycle: three due jobs give three cycles that return true, none of which waits.
    for (int i = 0; i < 3; ++i) ran.push_back(jobs::worker_cycle(f.app(), state, 1h));
    return ran;
  });
  ASSERT_EQ(cycles.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "a cycle that ran a job waited";
  EXPECT_EQ(cycles.get(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(f.count_jobs("attempts = 1"), 3);
}

TEST(Worker, ASignalGivenWhileBusyEndsTheNextWaitAtOnce) {
  Fixture f;
  jobs::WorkerState state = hourly_done(f.app());
  // Nobody is waiting yet, so the signal has to be remembered until the cycle below begins its
  // wait.
  f.app().wake.notify();
  f.app().wake.notify();
  auto idle = std::async(std::launch::async, [&] { return jobs::worker_cycle(f.app(), state, 1h); });
  ASSERT_EQ(idle.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(idle.get()) << "nothing ran; the stored signal ended the wait";
  // A check without waiting finds nothing left, so the cycle used up both signals at once.
  EXPECT_FALSE(f.app().wake.wait_for(0ms)) << "two signals counted as one";
}

TEST(Worker, IdleWaitEndsAfterItsTimeOut) {
  Fixture f;
  jobs::WorkerState state = hourly_done(f.app());
  // With neither a job nor a signal, the cycle returns false once its 20 ms are over.
  EXPECT_FALSE(jobs::worker_cycle(f.app(), state, 20ms));
  EXPECT_EQ(jobs::kIdleWait, 2s);
}

}  // namespace
