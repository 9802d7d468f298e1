// Generation of notes by the language model: the summary request built from a meeting, and the
// summarize and regenerate job steps.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "jobs/queue.hpp"
#include "providers/llm.hpp"
#include "store/db.hpp"

namespace jobs {

// What generation uses beyond the store: the language model. The start fills it from the App
// (App::generator).
struct Generator : core::Store {
  const providers::llm::Llm& llm;
};

// What a regeneration asks for: the section's heading (never empty) and the segments it cites.
struct Focus {
  std::string heading;
  std::vector<std::string> segment_ids;
};

// The request with what acceptance needs besides it.
struct BuiltRequest {
  providers::llm::SummaryRequest request;
  std::vector<std::pair<std::string, std::string>> attendees;  // (id, name), by name
  core::Meeting meeting;
};

// Gathers what the model may see of the meeting: attendees, the opened transcript (only the
// focus's cited segments when it names any), rough notes, the meeting's local date (start, else
// creation, else the clock), title, agenda and section headings. Fails with database errors, a
// missing note, or a segment that does not open.
base::Result<BuiltRequest> build_request(core::Store store, const core::LockedConn& conn, const core::Meeting& meeting,
                                         const std::optional<Focus>& focus);

// The step of "summarize" jobs: asks the language model for the whole draft of the job's meeting
// and moves it to review.
JobResult summarize(Generator generator, const ClaimedJob& job);

// The step of "regenerate" jobs: rewrites one summary section from the transcript.
JobResult regenerate(Generator generator, const ClaimedJob& job);

}  // namespace jobs
