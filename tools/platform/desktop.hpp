// The desktop the tools run on: its display, and later its apps and windows.
#pragma once

namespace tools::platform::desktop {

// True when the X display the environment names accepts a connection (other programs'
// windows can then be read); false with no display, one that refuses, or a Wayland-only
// session. Connects and disconnects at each call.
bool screenAccess();

}  // namespace tools::platform::desktop
