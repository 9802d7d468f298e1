// X11 stays inside this file: its headers define macros such as None, Bool and Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "desktop.hpp"

namespace tools::platform::desktop {

namespace {

using XWin = ::Window;

// Process names (as /proc/PID/comm gives them, cut to 15 bytes) of the Linux apps the tools
// care about, from each app's published packaging, with the identifiers the tools' tables use.
struct Known {
  std::string_view process;
  std::string_view identifier;
  std::string_view name;
};
constexpr std::array kIdentityTable = {
    // Meeting apps.
    Known{"zoom", "us.zoom.xos", "Zoom"},
    Known{"ZoomLauncher", "us.zoom.xos", "Zoom"},
    Known{"teams", "com.microsoft.teams", "Microsoft Teams"},
    Known{"CiscoCollabHost", "Cisco-Systems.Spark", "Webex"},
    Known{"webex", "Cisco-Systems.Spark", "Webex"},
    Known{"Discord", "com.hnc.Discord", "Discord"},
    Known{"discord", "com.hnc.Discord", "Discord"},
    Known{"slack", "com.tinyspeck.slackmacgap", "Slack"},
    Known{"Telegram", "com.tdesktop.Telegram", "Telegram"},
    Known{"telegram-deskto", "com.tdesktop.Telegram", "Telegram"},
    Known{"skypeforlinux", "com.skype.skype", "Skype"},
    Known{"bluejeans-v2", "com.bluejeansnet.Blue", "BlueJeans"},
    // Browsers.
    Known{"chromium", "org.chromium.Chromium", "Chromium"},
    Known{"chrome", "com.google.Chrome", "Google Chrome"},
    Known{"msedge", "com.microsoft.edgemac", "Microsoft Edge"},
    Known{"brave", "com.brave.Browser", "Brave"},
    Known{"opera", "com.operasoftware.Opera", "Opera"},
    Known{"vivaldi-bin", "com.vivaldi.Vivaldi", "Vivaldi"},
    Known{"firefox", "org.mozilla.firefox", "Firefox"},
    Known{"firefox-esr", "org.mozilla.firefox", "Firefox"},
    // Terminals.
    Known{"xterm", "org.xterm.XTerm", "XTerm"},
    Known{"gnome-terminal-", "org.gnome.Terminal", "Terminal"},
    Known{"konsole", "org.kde.konsole", "Konsole"},
    Known{"xfce4-terminal", "org.xfce.Terminal", "Xfce Terminal"},
};

// Reads a small /proc file whole (at most 64 KiB); "" when it cannot be read.
std::string read_small(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

struct ProcessFacts {
  int pid = 0;
  int parent = 0;
  unsigned long uid = 0;
  std::string comm;
};

// The facts of /proc/PID from its "status" file (Name, PPid, Uid); false when unreadable.
bool read_process(int pid, ProcessFacts& out) {
  std::string dir = "/proc/" + std::to_string(pid);
  int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  std::string comm = read_small(dirfd, "comm");
  std::string status = read_small(dirfd, "status");
  ::close(dirfd);
  if (comm.empty() || status.empty()) return false;
  if (comm.back() == '\n') comm.pop_back();
  auto field = [&](const char* key) -> const char* {
    auto at = status.find(key);
    return at == std::string::npos ? nullptr : status.c_str() + at + std::strlen(key);
  };
  const char* ppid = field("\nPPid:");
  const char* uid = field("\nUid:");
  if (!ppid || !uid) return false;
  out.pid = pid;
  out.parent = static_cast<int>(std::strtol(ppid, nullptr, 10));
  out.uid = std::strtoul(uid, nullptr, 10);
  out.comm = comm;
  return true;
}

std::string identifier_of(const std::string& comm) {
  auto known = identityOf(comm);
  return known ? known->identifier : comm;
}

// ---- X ----

// A window that disappears between the list and the reads raises X errors: they are ignored
// (the read simply fails), never the default handler's exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct Atoms {
  Atom client_list, active_window, net_wm_name, utf8_string, wm_pid, window_type;
  Atom type_dock, type_desktop, type_menu, type_dropdown, type_popup, type_tooltip, type_notification;
  explicit Atoms(Display* d) {
    auto a = [d](const char* n) { return XInternAtom(d, n, False); };
    client_list = a("_NET_CLIENT_LIST");
    active_window = a("_NET_ACTIVE_WINDOW");
    net_wm_name = a("_NET_WM_NAME");
    utf8_string = a("UTF8_STRING");
    wm_pid = a("_NET_WM_PID");
    window_type = a("_NET_WM_WINDOW_TYPE");
    type_dock = a("_NET_WM_WINDOW_TYPE_DOCK");
    type_desktop = a("_NET_WM_WINDOW_TYPE_DESKTOP");
    type_menu = a("_NET_WM_WINDOW_TYPE_MENU");
    type_dropdown = a("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    type_popup = a("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    type_tooltip = a("_NET_WM_WINDOW_TYPE_TOOLTIP");
    type_notification = a("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  }
};

// A property's raw items: `format` 8 gives bytes, 32 gives longs. False when absent or unreadable.
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data) XFree(data);
  }
};

constexpr long kMaxPropertyLongs = 16384;  // 64 KiB of a title; 16384 window ids

bool get_property(Display* d, XWin w, Atom name, Atom type, Property& p) {
  unsigned long after = 0;
  if (XGetWindowProperty(d, w, name, 0, kMaxPropertyLongs, False, type, &p.type, &p.format, &p.count, &after,
                         &p.data) != Success)
    return false;
  return p.data != nullptr && p.type != 0;
}

std::optional<long> cardinal(Display* d, XWin w, Atom name, Atom type) {
  Property p;
  if (!get_property(d, w, name, type, p) || p.format != 32 || p.count < 1) return std::nullopt;
  return reinterpret_cast<long*>(p.data)[0];
}

std::optional<int> owner_of(Display* d, const Atoms& atoms, XWin w, bool xres) {
  if (xres) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
      std::optional<int> pid;
      for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
          pid_t p = XResGetClientPid(&values[i]);
          if (p > 0) pid = static_cast<int>(p);
        }
      }
      XResClientIdsDestroy(count, values);
      if (pid) return pid;
    }
  }
  auto pid = cardinal(d, w, atoms.wm_pid, XA_CARDINAL);
  if (pid && *pid > 0 && *pid <= 0x3fffffff) return static_cast<int>(*pid);
  return std::nullopt;
}

std::string latin1_to_utf8(const unsigned char* s, unsigned long n) {
  std::string out;
  for (unsigned long i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The window's name: _NET_WM_NAME (UTF-8, as given), else WM_NAME (Latin-1 for STRING,
// the raw bytes otherwise); "" when it has none; none when the window cannot be read.
std::optional<std::string> title_of(Display* d, const Atoms& atoms, XWin w) {
  {
    Property p;
    if (get_property(d, w, atoms.net_wm_name, atoms.utf8_string, p) && p.format == 8)
      return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  Property p;
  if (get_property(d, w, XA_WM_NAME, AnyPropertyType, p) && p.format == 8) {
    if (p.type == XA_STRING) return latin1_to_utf8(p.data, p.count);
    return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  return std::string();
}

int layer_of(Display* d, const Atoms& atoms, XWin w) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, w, &attributes) && attributes.override_redirect) return 1;
  Property p;
  if (get_property(d, w, atoms.window_type, XA_ATOM, p) && p.format == 32) {
    auto* types = reinterpret_cast<Atom*>(p.data);
    for (unsigned long i = 0; i < p.count; ++i) {
      Atom t = types[i];
      if (t == atoms.type_dock || t == atoms.type_desktop || t == atoms.type_menu || t == atoms.type_dropdown ||
          t == atoms.type_popup || t == atoms.type_tooltip || t == atoms.type_notification)
        return 1;
    }
  }
  return 0;
}

// The top-level window holding `w`: its ancestor whose parent is the root window.
XWin top_level(Display* d, XWin root, XWin w) {
  for (int depth = 0; depth < 64 && w != 0 && w != root; ++depth) {
    XWin r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return w == root ? 0 : w;
}

std::optional<int> frontmost_of(Display* d, const Atoms& atoms, XWin root, bool xres) {
  XWin focus = 0;
  if (auto active = cardinal(d, root, atoms.active_window, XA_WINDOW); active && *active != 0) {
    focus = static_cast<XWin>(*active);
  } else {
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) focus = 0;
  }
  if (focus == 0 || focus == root) return std::nullopt;
  XWin top = top_level(d, root, focus);
  if (top == 0) return std::nullopt;
  return owner_of(d, atoms, top, xres);
}

bool has_xres(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XResQueryExtension(d, &event, &error) && XResQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
}

struct Connection {
  Display* display = XOpenDisplay(nullptr);
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

std::optional<Identity> identityOf(const std::string& process_name) {
  for (const auto& k : kIdentityTable) {
    if (k.process == process_name) return Identity{std::string(k.identifier), std::string(k.name)};
  }
  return std::nullopt;
}

bool screenAccess() {
  Connection c;
  return c.display != nullptr;
}

std::vector<App> runningApps() {
  std::vector<ProcessFacts> mine;
  std::map<int, std::string> identity;  // every readable process's identity, for the parent test
  const unsigned long me = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcessFacts facts;
    if (!read_process(static_cast<int>(pid), facts)) continue;
    identity[facts.pid] = identifier_of(facts.comm);
    if (facts.uid == me) mine.push_back(facts);
  }
  ::closedir(proc);
  std::vector<App> apps;
  for (const auto& p : mine) {
    std::string id = identity[p.pid];
    auto parent = identity.find(p.parent);
    if (parent != identity.end() && parent->second == id) continue;
    App app{p.pid, id, std::nullopt};
    if (auto known = identityOf(p.comm)) app.name = known->name;
    apps.push_back(std::move(app));
  }
  std::sort(apps.begin(), apps.end(), [](const App& a, const App& b) { return a.pid < b.pid; });
  return apps;
}

Screen readScreen(std::size_t max_windows) {
  Screen screen;
  XSetErrorHandler(ignore_x_error);
  Connection c;
  if (!c.display) return screen;
  screen.open = true;
  Display* d = c.display;
  Atoms atoms(d);
  const XWin root = DefaultRootWindow(d);
  const bool xres = has_xres(d);
  screen.frontmost_pid = frontmost_of(d, atoms, root, xres);

  std::vector<XWin> listed;
  Property clients;
  if (get_property(d, root, atoms.client_list, XA_WINDOW, clients) && clients.format == 32) {
    auto* ids = reinterpret_cast<XWin*>(clients.data);
    listed.assign(ids, ids + clients.count);
  } else {
    XWin r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &r, &parent, &children, &n)) return screen;
    listed.assign(children, children + n);
    if (children) XFree(children);
  }
  screen.window_count = listed.size();
  std::vector<desktop::Window> windows;
  for (size_t i = 0; i < listed.size() && i < max_windows; ++i) {
    XWin w = listed[i];
    windows.push_back({owner_of(d, atoms, w, xres), title_of(d, atoms, w), layer_of(d, atoms, w)});
  }
  screen.windows = std::move(windows);
  return screen;
}

std::optional<int> frontmostPid() {
  XSetErrorHandler(ignore_x_error);
  Connection c;
  if (!c.display) return std::nullopt;
  Atoms atoms(c.display);
  return frontmost_of(c.display, atoms, DefaultRootWindow(c.display), has_xres(c.display));
}

}  // namespace tools::platform::desktop
