// The worker: runs each claimed job's step (the table in worker.cpp says what each kind runs and
// what else its final failure does), records the outcome, and loops over the queue one job at a
// time. It sits above the features whose steps it runs; the queue (jobs/queue.hpp) sits below them.
//
// Every function takes and releases the connection lock itself (the caller must not hold it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "jobs/queue.hpp"

namespace app {
struct App;
}  // namespace app

namespace jobs {

// The most jobs one run of run_jobs_once works off.
inline constexpr std::int64_t kRunLimit = 500;
// How long the idle worker waits when nothing wakes it.
inline constexpr std::chrono::milliseconds kIdleWait{2000};

// Records the step's result for the claim (record_result) and, after a final failure, does what
// else the kind's row asks for. Nothing is written when the claim no longer holds the row.
base::Result<void> record_outcome(app::App& app, const ClaimedJob& job, const JobResult& result);

// Runs the step of the job's kind; an unknown kind fails for good with "unknown job kind {}".
JobResult dispatch(app::App& app, const ClaimedJob& job);

// Claims one due job, runs its step and records the outcome. True when a job ran (whatever
// its outcome), false when none was due; an error of the claim or of the recording.
base::Result<bool> run_one(app::App& app);

// Runs due jobs one after another until none is due or 500 ran; gives the number run, or the
// first error of run_one.
base::Result<std::int64_t> run_jobs_once(app::App& app);

// What the worker keeps between cycles: the UTC hour ("%Y-%m-%dT%H") of its last hourly actions.
struct WorkerState {
  std::string last_hour;
};

// One cycle of the worker: in a new UTC hour the search index made again while search is off
// (search::make_again_if_off; from the second hour the worker sees on), the daily backup and the
// hour's retention sweep;
// then one job; when none ran, the wait for the notifier of App or `idle`, whichever comes
// first. True when a job ran (the next cycle follows at once). Never fails: errors are logged.
bool worker_cycle(app::App& app, WorkerState& state, std::chrono::milliseconds idle = kIdleWait);

// The worker loop: cycle after cycle for the life of the process.
[[noreturn]] void worker(std::shared_ptr<app::App> app);

}  // namespace jobs
