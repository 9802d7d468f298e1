// The desktop the tools run on: its display, the running apps, the frontmost app and the
// window list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tools::platform::desktop {

// True when the X display the environment names accepts a connection (other programs'
// windows can then be read); false with no display, one that refuses, or a Wayland-only
// session. Connects and disconnects at each call.
bool screenAccess();

// One running app of this user.
struct App {
  int pid = 0;
  std::string identifier;           // from the identity table, else the process name
  std::optional<std::string> name;  // the table's display name
};

// The processes of this user that are apps: each whose parent has another identity (a
// browser's helper processes are not apps of their own), in ascending process id.
std::vector<App> runningApps();

// The identity of a process name (its /proc comm, at most 15 bytes): the identifier and
// display name of the table, or none for a name the table does not hold.
struct Identity {
  std::string identifier;
  std::string name;
};
std::optional<Identity> identityOf(const std::string& process_name);

// One top-level window.
struct Window {
  std::optional<int> owner_pid;      // from the X-Resource extension, else _NET_WM_PID
  std::optional<std::string> title;  // raw bytes of _NET_WM_NAME, else WM_NAME; "" when it has none
  int layer = 0;                     // 0 normal and dialog windows; 1 override-redirect, dock,
                                     // desktop and menu windows
};

// What the display showed at one moment.
struct Screen {
  bool open = false;                           // the display accepted the connection
  std::optional<int> frontmost_pid;            // the client process of the active (focused) top-level window
  std::optional<std::vector<Window>> windows;  // none when the list could not be read
  std::size_t window_count = 0;                // windows listed, read or not
};

// Reads the frontmost app and the first `max_windows` top-level windows (the window manager's
// client list, else the root window's children).
Screen readScreen(std::size_t max_windows);

// The frontmost app's process id alone; none without a display or a focused window.
std::optional<int> frontmostPid();

}  // namespace tools::platform::desktop
