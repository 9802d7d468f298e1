// X11 stays inside this file: its headers define macros such as None, Bool and Status.
#include <X11/Xlib.h>

#include "desktop.hpp"

namespace tools::platform::desktop {

bool screenAccess() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace tools::platform::desktop
