// X11 stays inside this file: its headers define macros such as None, Bool and Status.
#include "desktop.hpp"

#include <X11/Xlib.h>

namespace tools::platform::desktop {

bool screenAccess() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace tools::platform::desktop
