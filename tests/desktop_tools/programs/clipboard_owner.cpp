// A clipboard owner that is slow to hand over its contents, for the insertion tests:
//
//   desktop_test_clipboard_owner MODE TARGET TEXT
//
// owns the CLIPBOARD selection offering TEXT as TARGET, writes "ready" to descriptor 3 once it
// owns it, and runs until its standard input ends. MODE says how slow it is:
//   silent-targets  the first request for its list of targets is never answered
//   silent-data     the first request for TARGET is never answered
//   pieces          TARGET is handed over in four pieces and an empty last one (the INCR
//                   protocol), each 0.8 s after the requestor took the one before
// Every other request is answered at once.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPieceDelay = std::chrono::milliseconds(800);
constexpr std::size_t kPieces = 4;

struct Transfer {
  ::Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::size_t sent = 0;
  bool done = false;
  std::optional<Clock::time_point> next;  // when the next piece goes out
};

void reply(Display* d, const XSelectionRequestEvent& r, Atom property) {
  XEvent ev{};
  ev.xselection.type = SelectionNotify;
  ev.xselection.requestor = r.requestor;
  ev.xselection.selection = r.selection;
  ev.xselection.target = r.target;
  ev.xselection.property = property;
  ev.xselection.time = r.time;
  XSendEvent(d, r.requestor, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string text = argv[3];
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  const Atom target = XInternAtom(d, argv[2], False);
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  // A server time to own the selection from.
  XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent ev;
  do XNextEvent(d, &ev);
  while (ev.type != PropertyNotify);
  XSetSelectionOwner(d, clipboard, w, ev.xproperty.time);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  if (::write(3, "ready\n", 6) != 6) return 1;
  ::close(3);

  bool targets_asked = false, data_asked = false;
  std::vector<Transfer> transfers;
  const std::size_t piece = (text.size() + kPieces - 1) / kPieces;
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (auto& t : transfers) {
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom && !t.done)
            t.next = Clock::now() + kPieceDelay;
        }
        continue;
      }
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      const Atom property = r.property ? r.property : r.target;
      if (r.target == targets) {
        if (mode == "silent-targets" && !targets_asked) {
          targets_asked = true;
          continue;
        }
        long list[] = {static_cast<long>(targets), static_cast<long>(target)};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        2);
        reply(d, r, property);
      } else if (r.target == target) {
        const bool first = !data_asked;
        data_asked = true;
        if (mode == "silent-data" && first) continue;
        if (mode == "pieces" && first) {
          XSelectInput(d, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(text.size());
          XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                          1);
          transfers.push_back(Transfer{r.requestor, property, target, 0, false, std::nullopt});
        } else {
          XChangeProperty(d, r.requestor, property, target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        }
        reply(d, r, property);
      } else {
        reply(d, r, 0);
      }
    }
    // The pieces that are due.
    int wait_ms = -1;
    for (auto& t : transfers) {
      if (!t.next) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.next - Clock::now()).count();
      if (left > 0) {
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
        continue;
      }
      const std::size_t n = std::min(piece, text.size() - t.sent);
      XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + t.sent), static_cast<int>(n));
      XFlush(d);
      t.sent += n;
      t.done = n == 0;
      t.next.reset();
      wait_ms = 0;
    }
    if (wait_ms == 0) continue;
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(p, 2, wait_ms) < 0) continue;
    if (p[1].revents) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
