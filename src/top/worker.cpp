#include "top/worker.hpp"

#include <fmt/format.h>

#include <array>

#include "app/app.hpp"
#include "base/log.hpp"
#include "domain/time.hpp"
#include "jobs/kinds.hpp"
#include "notes/generation.hpp"
#include "notes/transcription.hpp"
#include "search/search.hpp"
#include "upkeep/backups.hpp"
#include "upkeep/deletion.hpp"

using app::App;
using base::Result;

namespace jobs {

namespace {

constexpr std::string_view kTarget = "tallyroom::jobs";

// The work of one job: success, or the JobError that becomes its outcome.
using Step = JobResult (*)(App& app, const ClaimedJob& job);

// What a kind runs, and what else its final failure does (null for nothing).
struct Steps {
  std::string_view name;
  Step step;
  Result<void> (*after_final_failure)(App& app, const ClaimedJob& job);
};

// A deletion that failed for good still leaves the index and the copies as clean as they can be
// made now (its words, when they stay, go with a later deletion or the next start's index).
Result<void> refresh_backups(App& app, const ClaimedJob& job) {
  TRY(deletion_bookkeeping(app.copies(), job.id));
  return {};
}

// Each step is given what its feature uses of the App.
constexpr std::array<Steps, kKinds.size()> kSteps{{
    {"transcribe", [](App& app, const ClaimedJob& job) { return transcribe(app.transcriber(), job); }, nullptr},
    {"summarize", [](App& app, const ClaimedJob& job) { return summarize(app.generator(), job); }, nullptr},
    {"regenerate", [](App& app, const ClaimedJob& job) { return regenerate(app.generator(), job); }, nullptr},
    {"delete_meeting", [](App& app, const ClaimedJob& job) { return delete_meeting(app.deletion(), job); },
     refresh_backups},
    {"retention_sweep", [](App& app, const ClaimedJob& job) { return retention_sweep(app.deletion(), job); }, nullptr},
}};

constexpr bool same_kinds() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kSteps[i].name != kKinds[i].name) return false;
  return true;
}
static_assert(same_kinds(), "every kind of the queue has its step, in the same order");

const Steps* steps_of(std::string_view name) {
  for (const Steps& s : kSteps)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

Result<void> record_outcome(App& app, const ClaimedJob& job, const JobResult& result) {
  const Recorded recorded = TRY(record_result(app.store(), job, result));
  if (recorded != Recorded::Failed) return {};
  if (const Steps* steps = steps_of(job.kind); steps && steps->after_final_failure)
    TRY_VOID(steps->after_final_failure(app, job));
  return {};
}

JobResult dispatch(App& app, const ClaimedJob& job) {
  const Steps* kind = steps_of(job.kind);
  if (!kind) return std::unexpected(JobError::permanent(fmt::format("unknown job kind {}", job.kind)));
  try {
    return kind->step(app, job);
  } catch (const std::exception& e) {
    // A step is not meant to throw; should one, its job is retried like any internal failure.
    return std::unexpected(JobError(base::AppError::internal(e.what())));
  }
}

Result<bool> run_one(App& app) {
  auto job = TRY(claim(app.store()));
  if (!job) return false;
  logging::info(kTarget, "job started",
                {{"job_id", job->id}, {"kind", job->kind}, {"attempt", static_cast<long long>(job->attempts)}});
  const JobResult result = dispatch(app, *job);
  TRY_VOID(record_outcome(app, *job, result));
  return true;
}

Result<std::int64_t> run_jobs_once(App& app) {
  std::int64_t count = 0;
  while (count < kRunLimit) {
    if (!TRY(run_one(app))) break;
    ++count;
  }
  return count;
}

namespace {

// The hourly actions: the index made again while search is off (not in the worker's first hour:
// the start has just tried), the daily backup and the retention sweep of the hour. Each failure
// is logged, and the hour counts as done either way.
void hourly(App& app, WorkerState& state) {
  const std::string hour = domain::time::stamp(app.now()).substr(0, 13);
  if (hour == state.last_hour) return;
  if (!state.last_hour.empty()) (void)search::make_again_if_off(app.store());
  if (auto copied = backups::daily(app.copies()); !copied)
    logging::error(kTarget, "daily backup failed", {{"error", copied.error().log_text()}});
  const std::string now = app.now_stamp();
  auto queued = queue_retention_sweep(app.conn(), hour, now);
  if (!queued) logging::error(kTarget, "could not schedule retention sweep", {{"error", queued.error().log_text()}});
  state.last_hour = hour;
}

}  // namespace

bool worker_cycle(App& app, WorkerState& state, std::chrono::milliseconds idle) {
  try {
    hourly(app, state);
    auto ran = run_one(app);
    if (ran && *ran) return true;
    if (!ran) logging::error(kTarget, "job loop error", {{"error", ran.error().log_text()}});
  } catch (const std::exception& e) {
    logging::error(kTarget, "job loop error", {{"error", std::string(e.what())}});
  }
  app.wake.wait_for(idle);
  return false;
}

void worker(std::shared_ptr<App> app) {
  WorkerState state;
  for (;;) worker_cycle(*app, state);
}

}  // namespace jobs
