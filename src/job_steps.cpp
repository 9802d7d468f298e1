// The job steps whose modules are not part of this build yet. Each fails for good, so a job of
// such a kind ends visibly instead of being retried.
#include "jobs.hpp"

namespace jobs {

namespace {

JobResult not_built() { return std::unexpected(JobError::permanent("step not built")); }

}  // namespace


JobResult delete_meeting(App&, const ClaimedJob&) { return not_built(); }

JobResult retention_sweep(App&, const ClaimedJob&) { return not_built(); }

}  // namespace jobs
