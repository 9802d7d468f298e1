// The job steps whose modules are not part of this build yet. Each fails for good, so a job of
// such a kind ends visibly instead of being retried.
#include "jobs.hpp"

namespace jobs {}  // namespace jobs
