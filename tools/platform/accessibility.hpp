// The accessibility bus: through it the tools read other apps' controls and text.
#pragma once

namespace tools::platform::accessibility {

// Call first thing in main, before any thread starts: with no session bus named in the
// environment, the D-Bus libraries are told there is none, so that no call ever launches one.
void keepSessionBusFromLaunching();

// True when the session bus answers, names the accessibility bus, and that bus's registry
// answers; each step is bounded by a time-out. Asks anew at each call.
bool trusted();

}  // namespace tools::platform::accessibility
