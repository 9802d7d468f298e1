// The slow name resolver of slow_names.cpp, as the tests that link it see it.
#pragma once

namespace slow_names {

// Lookups of slow names ("wait<ms>." or "fail<ms>." names under slow.invalid) begun and ended
// so far in this process.
long lookups_started();
long lookups_finished();

}  // namespace slow_names
