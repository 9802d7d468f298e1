// The slow name resolver of slow_names.cpp, as the tests that link it see it.
#pragma once

namespace slow_names {

// Lookups of slow names ("wait<ms>." or "fail<ms>." names under slow.invalid) begun and ended
// so far in this process.
long lookups_started();
long lookups_finished();
// Of the slow lookups begun once `begun` had begun (lookups_started() read before them), those
// that have ended: what a test's own lookups did, whatever lookups left behind by earlier tests
// of the process do meanwhile.
long lookups_finished_since(long begun);

}  // namespace slow_names
