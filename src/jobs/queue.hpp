// The persistent job queue: enqueue with idempotency keys, claim under a lease, outcomes with
// back-off and the meeting texts of failed steps. It knows each kind's facts (jobs/kinds.hpp) but
// none of their steps: the worker that runs them is top/worker.hpp, above the features.
//
// Every operation runs to completion without waiting on the network. Operations that take the
// connection as a parameter require its lock to be held by the caller; those that take the Store
// take and release the lock themselves (the caller must not hold it).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "outbound/provider_error.hpp"
#include "store/db.hpp"

namespace jobs {

// How long a claim holds a running job before another claim may take it again.
inline constexpr std::chrono::seconds kLease{600};

// A job's payload as stored with it. Text that does not parse reads as JSON null.
class Payload {
 public:
  // JSON null.
  Payload();
  explicit Payload(const nlohmann::json& value);
  // The stored text parsed; JSON null when it is not JSON.
  static Payload parse(std::string_view text);

  // The string member `key`; the empty text when it is missing, not a string, or the payload is
  // no object.
  std::string text(std::string_view key) const;
  // The JSON value itself (the caller includes <nlohmann/json.hpp> to use it).
  const nlohmann::json& json() const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// The job a claim handed to a step.
struct ClaimedJob {
  std::string id;
  std::optional<std::string> owner_id;
  std::optional<std::string> meeting_id;
  std::string kind;
  Payload payload;
  std::int64_t attempts = 0;  // after the claim's increment: 1 on the first run
  std::int64_t max_attempts = 0;
  // The claim's instant as stored in `locked_at`. The outcome of this claim is written only while
  // the row still carries it, so a run that outlived its lease never overwrites a newer claim.
  // A long step renews the lease as it goes (renew_lease) and keeps this in step with the row.
  mutable std::string lease;
};

// One row of the job listings.
struct JobView {
  std::string id;
  std::string kind;
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> last_error;
  std::string run_after;
  Payload payload;
};

// The failure of a job step: the text shown in `last_error` and on the meeting, whether another
// attempt may help, and, for the log only, the cause that the shown text leaves out (the
// diagnostic of an internal error; empty when the message says it all).
struct JobError {
  std::string message;
  bool retryable = false;
  std::string cause;

  JobError(std::string message_, bool retryable_) : message(std::move(message_)), retryable(retryable_) {}
  // Never retried.
  static JobError permanent(std::string text) { return JobError(std::move(text), false); }
  // The safe message; retried for a time-out, an unavailable provider and HTTP 429 or 5xx.
  JobError(const outbound::ProviderError& e);
  // The display text; retried only for the internal kind, whose diagnostic is the cause.
  JobError(const base::AppError& e);
  // Converted as db::app_error, then as an AppError.
  JobError(const db::DbError& e);
  // A JSON library failure: internal, retried.
  static JobError from_json(const std::exception& e);
};

using JobResult = std::expected<void, JobError>;

// Puts work in the queue, due at once, with the attempts of its kind (jobs/kinds.hpp). True when
// a row was added; false (nothing changes) when a job with that idempotency key exists.
base::Result<bool> enqueue(db::Connection& c, std::optional<std::string_view> owner_id,
                           std::optional<std::string_view> meeting_id, std::string_view kind, std::string_view key,
                           const nlohmann::json& payload, std::string_view now);

// A job as its idempotency key finds it: its state and when it is due.
struct Due {
  std::string state;
  std::string run_after;
};

// The job with the idempotency key; nothing when there is none.
base::Result<std::optional<Due>> due_of(db::Connection& c, std::string_view key);

// Makes the job with the idempotency key, while no claim has taken it yet (pending), due at
// `run_after`. True when a row changed.
base::Result<bool> set_due(db::Connection& c, std::string_view key, std::string_view run_after);

// Takes the due job with the earliest run_after (pending or retrying and due, or running with a
// claim older than the lease), marks it running and counts the attempt; nothing when none is due.
base::Result<std::optional<ClaimedJob>> claim(core::Store store);

// The back-off before the next attempt, in seconds: min(5 * 2^(n-1), 600), n = attempts in 1..10.
std::int64_t retry_delay_s(std::int64_t attempts);

// What recording a step's result did.
enum class Recorded : std::uint8_t {
  Succeeded,
  Retrying,   // due again after the back-off; on_retry ran
  Failed,     // for good; on_failed ran
  ClaimLost,  // the claim no longer held the row: nothing was written
};

// Records the step's result for the claim: success; a retry after the back-off while the error
// is retryable and attempts are left (then on_retry); else final failure (then on_failed). The
// first failing statement ends it with its error.
base::Result<Recorded> record_result(core::Store store, const ClaimedJob& job, const JobResult& result);

// For kinds with a meeting failure text: the retry text on the meeting while it is processing.
base::Result<void> on_retry(core::Store store, const ClaimedJob& job, std::string_view message, std::int64_t delay_s);

// For kinds with a meeting failure text: moves the meeting, while it is processing, to failed
// with that text and the message (as the worker).
base::Result<void> on_failed(core::Store store, const ClaimedJob& job, std::string_view message);

// The job's meeting whatever its status; nothing without owner or meeting id, or without a row.
base::Result<std::optional<core::Meeting>> processing_meeting(db::Connection& c, const ClaimedJob& job);

// The meeting's jobs, oldest first.
base::Result<std::vector<JobView>> for_meeting(db::Connection& c, std::string_view owner_id,
                                               std::string_view meeting_id);

// The owner's 30 most recently updated jobs, newest first.
base::Result<std::vector<JobView>> for_owner(db::Connection& c, std::string_view owner_id);

// Moves the claim's lease to now while the claim still holds the row, so a step that runs long is
// not claimed a second time; updates `job.lease` to match. False when the claim was lost.
// Takes the connection lock itself.
base::Result<bool> renew_lease(core::Store store, const ClaimedJob& job);

}  // namespace jobs
