/*
 * Moves jobs through their states in SQL: enqueue adds a pending row, claim turns a due one into
 * running, and record_result writes how the run ended. A claim is identified by its lease stamp
 * and attempt number, which the outcome and renewal statements compare, so the caller must pass
 * the same ClaimedJob that claim returned. Zero changed rows there means that the claim no longer
 * holds the job. The job's row is written first, and the meeting's text or status follows under a
 * separate hold of the connection.
 */
#include "jobs/queue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "core/store.hpp"

#include "base/log.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "jobs/kinds.hpp"

using base::AppError;
using base::Result;
using core::Meeting;
using core::Store;

namespace jobs {

namespace {

constexpr std::string_view kTarget = "tallyroom::jobs";
// Counted on the finished text, so a long error message pushes out the end of the sentence,
// including the words that the notes are saved.
constexpr std::size_t kMeetingTextLimit = 300;

// One instant, ?8, fills run_after, created_at and updated_at, which makes the job due at once. A
// repeated idempotency key changes no row and leaves the existing job as it is, even one that has
// finished.
const std::string kEnqueue =
    "INSERT INTO jobs (id, owner_id, meeting_id, kind, idempotency_key, payload, state, max_attempts, run_after, "
    "created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8, ?8, ?8) ON CONFLICT (idempotency_key) DO NOTHING";

// Choosing and marking the row in one statement keeps two claims from taking the same job. The
// attempt is counted here, not when the run ends, so a run that dies without recording anything
// has still used one. Stamps are compared as text, which needs them to sort in time order.
const std::string kClaim =
    "UPDATE jobs SET state = 'running', locked_at = ?1, attempts = attempts + 1, updated_at = ?1\n"
    "             WHERE id = (SELECT id FROM jobs\n"
    "                         WHERE (state IN ('pending', 'retrying') AND run_after <= ?1) OR (state = 'running' AND "
    "locked_at < ?2)\n"
    "                         ORDER BY run_after LIMIT 1)\n"
    "             RETURNING id, owner_id, meeting_id, kind, payload, attempts, max_attempts";

// Each outcome touches the row only while the claim that ran the step still holds it.
constexpr std::string_view kHeld = " AND state = 'running' AND locked_at = ?{} AND attempts = ?{}";

// The numbers passed to kHeld continue this statement's parameters: 3 and 4 give locked_at = ?3
// AND attempts = ?4. They must follow the order in which record_result lists its values.
const std::string kSucceeded =
    "UPDATE jobs SET state = 'succeeded', last_error = NULL, locked_at = NULL, updated_at = ?1 WHERE id = ?2" +
    fmt::format(kHeld, 3, 4);

const std::string kRetrying =
    "UPDATE jobs SET state = 'retrying', last_error = ?1, locked_at = NULL, run_after = ?2, updated_at = ?3 WHERE id = "
    "?4" +
    fmt::format(kHeld, 5, 6);

const std::string kFailed =
    "UPDATE jobs SET state = 'failed', last_error = ?1, locked_at = NULL, updated_at = ?2 WHERE id = ?3" +
    fmt::format(kHeld, 4, 5);

const std::string kRenew = "UPDATE jobs SET locked_at = ?1, updated_at = ?1 WHERE id = ?2" + fmt::format(kHeld, 3, 4);

constexpr std::string_view kRetryText =
    "UPDATE meetings SET status_detail = ?1 WHERE id = ?2 AND owner_id = ?3 AND status = 'processing'";

const std::string kJobMeeting =
    fmt::format("SELECT {} FROM meetings WHERE id = ?1 AND owner_id = ?2", app::MEETING_COLUMNS);

constexpr std::string_view kForMeeting =
    "SELECT id, kind, state, attempts, max_attempts, last_error, run_after, payload FROM jobs\n"
    "         WHERE owner_id = ?1 AND meeting_id = ?2 ORDER BY created_at";

constexpr std::string_view kForOwner =
    "SELECT id, kind, state, attempts, max_attempts, last_error, run_after, payload FROM jobs\n"
    "         WHERE owner_id = ?1 ORDER BY updated_at DESC LIMIT 30";

// How the meeting's failure text of the job's kind begins; empty when the kind leaves it alone.
std::string_view meeting_failure(const ClaimedJob& job) {
  const Kind* kind = kind_named(job.kind);
  return kind ? kind->meeting_failure : std::string_view();
}

// Reads by position, so both listing queries must select the same eight columns in this order.
JobView view_of(const db::Row& r) {
  return JobView{r.text(0), r.text(1),     r.text(2), r.i64(3),
                 r.i64(4),  r.opt_text(5), r.text(6), Payload::parse(r.text(7))};
}

Result<std::vector<JobView>> views(db::Connection& c, std::string_view sql, std::initializer_list<db::Value> params) {
  auto rows = TRY(c.query(sql, params));
  std::vector<JobView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(view_of(r));
  return out;
}

// The fields of a line about a job's failure: the job, the attempt, the wait before the next one
// (when retried), the error as shown and, when the shown text leaves it out, its cause.
std::vector<logging::Field> failure_fields(const ClaimedJob& job, const JobError& error,
                                           std::optional<std::int64_t> retry_in_s) {
  std::vector<logging::Field> fields{
      {"job_id", job.id}, {"kind", job.kind}, {"attempt", static_cast<long long>(job.attempts)}};
  if (retry_in_s) fields.emplace_back("retry_in_s", static_cast<long long>(*retry_in_s));
  fields.emplace_back("error", error.message);
  if (!error.cause.empty() && error.cause != error.message) fields.emplace_back("cause", error.cause);
  return fields;
}

void log_lease_lost(const ClaimedJob& job) {
  logging::warn(kTarget, "job outcome dropped: claim no longer held",
                {{"job_id", job.id}, {"kind", job.kind}, {"attempt", static_cast<long long>(job.attempts)}});
}

}  // namespace

// ---- Payload ----

Payload::Payload() : value_(std::make_shared<const nlohmann::json>()) {}

// The value is held as shared and constant, so copying a job copies a pointer, not the JSON tree.
// Each constructor fills the pointer, and the readers below dereference it without a test.
Payload::Payload(const nlohmann::json& value) : value_(std::make_shared<const nlohmann::json>(value)) {}

Payload Payload::parse(std::string_view text) {
  try {
    return Payload(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception&) {
    return Payload();
  }
}

std::string Payload::text(std::string_view key) const {
  if (!value_->is_object()) return {};
  auto it = value_->find(key);
  if (it == value_->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json& Payload::json() const { return *value_; }

// ---- JobError ----

JobError::JobError(const outbound::ProviderError& e) : message(e.safe_message()) {
  using Kind = outbound::ProviderErrorKind;
  switch (e.kind) {
    case Kind::Timeout:
    case Kind::Unavailable: retryable = true; break;
    // A provider error without a status counts as permanent; with one, 429 and 503 are retried
    // while 404 is not.
    case Kind::HttpStatus: retryable = e.status && (*e.status == 429 || *e.status >= 500); break;
    case Kind::Permanent: retryable = false; break;
  }
}

JobError::JobError(const AppError& e)
    : message(e.display()),
      retryable(e.kind() == base::ErrorKind::Internal),
      cause(e.kind() == base::ErrorKind::Internal ? e.detail() : std::string()) {}

JobError::JobError(const db::DbError& e) : JobError(db::app_error(e)) {}

JobError JobError::from_json(const std::exception& e) { return JobError(AppError::from_json_exception(e)); }

// ---- Queue ----

Result<bool> enqueue(db::Connection& c, std::optional<std::string_view> owner_id,
                     std::optional<std::string_view> meeting_id, std::string_view kind, std::string_view key,
                     const nlohmann::json& payload, std::string_view now) {
  const Kind* row = kind_named(kind);
  const std::int64_t max_attempts = row ? row->attempts : kDefaultAttempts;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; returning the error before the insert leaves
    // the queue untouched.
    text = payload.dump();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::from_json_exception(e));
  }
  auto inserted = TRY(c.execute(kEnqueue, {app::new_id(), owner_id, meeting_id, kind, key, text, max_attempts, now}));
  return inserted == 1;
}

Result<std::optional<Due>> due_of(db::Connection& c, std::string_view key) {
  auto row = TRY(c.query_opt("SELECT state, run_after FROM jobs WHERE idempotency_key = ?1", {key}));
  if (!row) return std::optional<Due>();
  return std::optional<Due>(Due{row->text(0), row->text(1)});
}

Result<bool> set_due(db::Connection& c, std::string_view key, std::string_view run_after) {
  auto changed = TRY(
      c.execute("UPDATE jobs SET run_after = ?1 WHERE idempotency_key = ?2 AND state = 'pending'", {run_after, key}));
  return changed == 1;
}

Result<std::optional<ClaimedJob>> claim(Store store) {
  const auto now = store.now();
  const std::string stamp = domain::time::stamp(now);
  // Running jobs stamped before this instant count as abandoned: at 12:10:00 with a lease of 600
  // s, those claimed before 12:00:00 can be taken again.
  const std::string stale = domain::time::stamp(now - kLease);
  auto conn = store.conn();
  conn.changes(kept::Key::jobs());
  auto row = TRY(conn->query_opt(kClaim, {stamp, stale}));
  if (!row) return std::optional<ClaimedJob>();
  // The lease is the very string written to locked_at, since the outcome statements compare the
  // two for equality.
  return std::optional<ClaimedJob>(ClaimedJob{row->text(0), row->opt_text(1), row->opt_text(2), row->text(3),
                                              Payload::parse(row->text(4)), row->i64(5), row->i64(6), stamp});
}

// Attempts 1, 2 and 3 wait 5, 10 and 20 s; attempt 7 waits 320 s, and attempt 8 would give 640 s
// but is cut to 600. Clamping to 1..10 first keeps the shift in range for zero, negative or huge
// counts.
std::int64_t retry_delay_s(std::int64_t attempts) {
  const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(attempts, 1), 10);
  return std::min<std::int64_t>(5 * (std::int64_t{1} << (n - 1)), 600);
}

namespace {

// A write of the job's own row alone, which leaves every account's kept reads as they are.
Result<std::int64_t> write_job_row(Store store, std::string_view sql, std::initializer_list<db::Value> params) {
  auto conn = store.conn();
  conn.changes(kept::Key::jobs());
  return conn->execute(sql, params);
}

}  // namespace

// An error returned from here does not mean that nothing was written: when on_retry or on_failed
// fails, the job's row already has its new state.
Result<Recorded> record_result(Store store, const ClaimedJob& job, const JobResult& result) {
  const auto now = store.now();
  const std::string stamp = domain::time::stamp(now);

  if (result) {
    auto changed = TRY(write_job_row(store, kSucceeded, {stamp, job.id, job.lease, job.attempts}));
    if (changed == 0) {
      log_lease_lost(job);
      return Recorded::ClaimLost;
    }
    logging::info(kTarget, "job succeeded", {{"job_id", job.id}, {"kind", job.kind}});
    return Recorded::Succeeded;
  }

  const JobError& error = result.error();
  // The attempt just run is already counted: with a limit of 5, a retryable failure on attempt 4
  // is tried again after 40 s and one on attempt 5 is final.
  if (error.retryable && job.attempts < job.max_attempts) {
    const std::int64_t delay = retry_delay_s(job.attempts);
    const std::string run_after = domain::time::stamp(now + std::chrono::seconds(delay));
    auto changed =
        TRY(write_job_row(store, kRetrying, {error.message, run_after, stamp, job.id, job.lease, job.attempts}));
    if (changed == 0) {
      log_lease_lost(job);
      return Recorded::ClaimLost;
    }
    logging::warn(kTarget, "job retrying", failure_fields(job, error, delay));
    TRY_VOID(on_retry(store, job, error.message, delay));
    return Recorded::Retrying;
  }

  auto changed = TRY(write_job_row(store, kFailed, {error.message, stamp, job.id, job.lease, job.attempts}));
  if (changed == 0) {
    log_lease_lost(job);
    return Recorded::ClaimLost;
  }
  logging::error(kTarget, "job failed", failure_fields(job, error, std::nullopt));
  TRY_VOID(on_failed(store, job, error.message));
  return Recorded::Failed;
}

Result<void> on_retry(Store store, const ClaimedJob& job, std::string_view message, std::int64_t delay_s) {
  if (meeting_failure(job).empty()) return {};
  // The numbers shown are the attempt that failed and the limit, so the first failure of a job
  // with 5 attempts reads 5 s (1 de 5).
  const std::string text =
      domain::text::first_chars(fmt::format("{} Nova tentativa em {} s ({} de {}). Suas notas estão salvas.", message,
                                            delay_s, job.attempts, job.max_attempts),
                                kMeetingTextLimit);
  TRY(store.conn()->execute(kRetryText, {text, job.meeting_id, job.owner_id}));
  return {};
}

Result<void> on_failed(Store store, const ClaimedJob& job, std::string_view message) {
  const std::string_view label = meeting_failure(job);
  if (label.empty()) return {};
  const std::string now = store.now_stamp();
  // One hold of the connection spans the read and the status change, so no other holder can move
  // the meeting in between.
  auto conn = store.conn();
  auto meeting = TRY(processing_meeting(*conn, job));
  // processing_meeting returns a meeting in any status, so the test is made here. A meeting that
  // is gone or has moved on is left alone, and that is no error.
  if (!meeting || meeting->status != core::MeetingStatus::Processing) return {};
  std::string text =
      domain::text::first_chars(fmt::format("{}: {} Suas notas estão salvas.", label, message), kMeetingTextLimit);
  return app::set_status(conn, *meeting, core::MeetingStatus::Failed, true, std::move(text), now);
}

Result<std::optional<Meeting>> processing_meeting(db::Connection& c, const ClaimedJob& job) {
  if (!job.owner_id || !job.meeting_id) return std::optional<Meeting>();
  auto row = TRY(c.query_opt(kJobMeeting, {*job.meeting_id, *job.owner_id}));
  if (!row) return std::optional<Meeting>();
  return std::optional<Meeting>(Meeting::from_row(*row));
}

Result<std::vector<JobView>> for_meeting(db::Connection& c, std::string_view owner_id, std::string_view meeting_id) {
  return views(c, kForMeeting, {owner_id, meeting_id});
}

Result<bool> renew_lease(Store store, const ClaimedJob& job) {
  const std::string stamp = store.now_stamp();
  auto changed = TRY(write_job_row(store, kRenew, {stamp, job.id, job.lease, job.attempts}));
  if (changed == 0) return false;
  // Later writes compare the row with this stamp; left at the old one, the run's own outcome would
  // be dropped as a lost claim. The member is mutable, so this works through the const reference.
  job.lease = stamp;
  return true;
}

Result<std::vector<JobView>> for_owner(db::Connection& c, std::string_view owner_id) {
  return views(c, kForOwner, {owner_id});
}

}  // namespace jobs
