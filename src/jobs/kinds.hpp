// The kinds of job, one row each: the only place that says what a kind runs, how often it is
// tried and what its final failure does. The queue reads these rows and names no kind itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "jobs.hpp"

namespace jobs {

// The work of one job: success, or the JobError that becomes its outcome.
using Step = JobResult (*)(App& app, const ClaimedJob& job);

struct Kind {
  std::string_view name;
  Step step;
  std::int64_t attempts;  // max_attempts of a new job of the kind
  // How the meeting's failure text begins ("A transcrição parou"): a job with one shows its
  // retries on its processing meeting and, when it fails for good, moves the meeting to failed.
  // Empty: the meeting is left alone.
  std::string_view meeting_failure;
  // What else a final failure does, after the meeting text; null for nothing.
  Result<void> (*after_final_failure)(App& app, const ClaimedJob& job);
};

// The attempts of a job whose kind has no row.
inline constexpr std::int64_t kDefaultAttempts = 5;

// Every kind.
std::span<const Kind> kinds();

// The row of the kind of that name; null for an unknown name.
const Kind* kind_named(std::string_view name);

}  // namespace jobs
