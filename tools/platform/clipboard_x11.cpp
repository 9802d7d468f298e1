// The CLIPBOARD selection through Xlib. X11 stays inside this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "clipboard.hpp"

namespace tools::platform::clipboard {

namespace {

using XWin = ::Window;

// Data larger than this is handed over in pieces of this size (the INCR protocol).
constexpr std::size_t kChunkBytes = 256 * 1024;

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The detached copy ends quietly when its display goes away.
int end_quietly(Display*) { ::_exit(0); }

// Bytes the X library uses for one item of `format` bits.
std::size_t item_bytes(int format) {
  switch (format) {
    case 32: return sizeof(long);
    case 16: return sizeof(short);
    default: return 1;
  }
}

// Targets that describe the selection or act on it, never data to keep.
bool meta_target(const std::string& name) {
  for (const char* m :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"}) {
    if (name == m) return true;
  }
  return false;
}

// What is offered for one target.
struct Offer {
  Atom target = 0;
  Atom type = 0;
  int format = 8;
  std::size_t count = 0;
  std::string data;  // in the X library's layout
};

// A piece-by-piece hand-over under way.
struct Transfer {
  std::shared_ptr<const Offer> offer;
  std::size_t sent = 0;  // items
};

}  // namespace

struct Clipboard::Impl {
  Display* d = nullptr;
  XWin w = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, atom_pair = 0, utf8 = 0, text = 0, plain = 0, slot = 0;

  bool owning = false;
  Time owned_since = 0;
  std::vector<std::shared_ptr<const Offer>> offers;
  std::map<std::pair<XWin, Atom>, Transfer> transfers;
  bool detached = false;  // the connection now belongs to the detached copy

  ~Impl() {
    if (d && !detached) XCloseDisplay(d);
  }

  // The next event, serving requests that are not asked for; false at the deadline.
  bool next_event(XEvent& ev, double deadline) {
    for (;;) {
      if (XPending(d) > 0) {
        XNextEvent(d, &ev);
        return true;
      }
      double left = deadline - now();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      int ms = left > 1e6 ? -1 : static_cast<int>(left * 1000) + 1;
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return false;
    }
  }

  // Waits for an event that `wanted` accepts, handling every other one; false at the deadline.
  template <typename F>
  bool wait_for(XEvent& ev, double deadline, F wanted) {
    while (next_event(ev, deadline)) {
      if (wanted(ev)) return true;
      handle(ev);
    }
    return false;
  }

  // A server time stamp, from a change to a property of our own window.
  std::optional<Time> server_time() {
    XChangeProperty(d, w, slot, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    if (!wait_for(ev, now() + 2.0, [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == slot;
        }))
      return std::nullopt;
    return ev.xproperty.time;
  }

  bool take(std::vector<std::shared_ptr<const Offer>> with) {
    auto t = server_time();
    if (!t) return false;
    offers = std::move(with);
    XSetSelectionOwner(d, clipboard, w, *t);
    owning = XGetSelectionOwner(d, clipboard) == w;
    owned_since = *t;
    return owning;
  }

  void give_up() {
    if (!owning) return;
    auto t = server_time();
    if (owning) XSetSelectionOwner(d, clipboard, 0, t ? *t : CurrentTime);
    owning = false;
    offers.clear();
    XFlush(d);
  }

  // ---- serving ----

  void answer(const XSelectionRequestEvent& r, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = property;
    reply.xselection.time = r.time;
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  // Puts items [from, from + n) of the offer on the requestor's property.
  void put_items(XWin requestor, Atom property, const Offer& o, std::size_t from, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(o.data.data()) + from * item_bytes(o.format);
    XChangeProperty(d, requestor, property, o.type, o.format, PropModeReplace, n ? bytes : nullptr,
                    static_cast<int>(n));
  }

  void serve(const XSelectionRequestEvent& r) {
    Atom property = r.property ? r.property : r.target;  // old clients name no property
    const bool current =
        owning && r.selection == clipboard && r.owner == w && (r.time == CurrentTime || r.time >= owned_since);
    if (!current) return answer(r, 0);
    if (r.target == targets) {
      std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
      for (const auto& o : offers) list.push_back(static_cast<long>(o->target));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return answer(r, property);
    }
    if (r.target == timestamp) {
      long t = static_cast<long>(owned_since);
      XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                      1);
      return answer(r, property);
    }
    auto found = std::find_if(offers.begin(), offers.end(), [&](const auto& o) { return o->target == r.target; });
    if (found == offers.end()) return answer(r, 0);
    const Offer& o = **found;
    const std::size_t wire_item = static_cast<std::size_t>(o.format / 8);
    if (o.count * wire_item <= kChunkBytes) {
      put_items(r.requestor, property, o, 0, o.count);
      return answer(r, property);
    }
    // In pieces: announce the size, then one piece each time the requestor deletes the last.
    XSelectInput(d, r.requestor, PropertyChangeMask);
    long size = static_cast<long>(std::min<std::size_t>(o.count * wire_item, LONG_MAX));
    XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers[{r.requestor, property}] = Transfer{*found, 0};
    answer(r, property);
  }

  void continue_transfer(const XPropertyEvent& e) {
    auto it = transfers.find({e.window, e.atom});
    if (it == transfers.end() || e.state != PropertyDelete) return;
    Transfer& t = it->second;
    const Offer& o = *t.offer;
    const std::size_t per_piece = kChunkBytes / static_cast<std::size_t>(o.format / 8);
    const std::size_t n = std::min(per_piece, o.count - t.sent);
    put_items(e.window, e.atom, o, t.sent, n);  // the last piece is empty
    t.sent += n;
    if (n == 0) {
      transfers.erase(it);
      XSelectInput(d, e.window, NoEventMask);
    }
    XFlush(d);
  }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == w) {
          owning = false;
          offers.clear();
        }
        break;
      case PropertyNotify: continue_transfer(ev.xproperty); break;
      default: break;
    }
  }

  // ---- asking the owner ----

  struct Received {
    Atom type = 0;
    int format = 8;
    std::size_t count = 0;
    std::string data;
  };

  // Reads our property `slot` whole and deletes it.
  std::optional<Received> read_slot() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, slot, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    if (data) XFree(data);
    data = nullptr;
    if (type == 0) return std::nullopt;
    const long longs = static_cast<long>((after + 3) / 4);
    if (XGetWindowProperty(d, w, slot, 0, longs, True, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        type == 0) {
      if (data) XFree(data);
      return std::nullopt;
    }
    Received r{type, format, count, {}};
    if (data) {
      r.data.assign(reinterpret_cast<char*>(data), count * item_bytes(format));
      XFree(data);
    }
    return r;
  }

  // What the owner answered for one target.
  enum class Outcome {
    given,    // its data, whole
    refused,  // it answered that it has none
    unread,   // it fell silent, the save ran out of time or room, or the pieces did not fit together
  };
  struct Answer {
    Outcome outcome = Outcome::unread;
    Received data;
  };

  // Asks the owner for `target`, waiting at most kSaveSilenceSeconds for each answer or piece
  // and never past `deadline`; more than `room` bytes are not read.
  Answer convert(Atom target, double deadline, std::size_t room) {
    auto next_limit = [deadline] { return std::min(now() + kSaveSilenceSeconds, deadline); };
    XDeleteProperty(d, w, slot);
    XConvertSelection(d, clipboard, target, slot, w, CurrentTime);
    XEvent ev;
    if (!wait_for(ev, next_limit(), [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == clipboard &&
                 e.xselection.target == target;
        }))
      return {};
    if (ev.xselection.property == 0) return {Outcome::refused, {}};
    auto first = read_slot();
    if (!first || first->data.size() > room) return {};
    if (first->type != incr) return {Outcome::given, std::move(*first)};
    // In pieces: each new value of the property is the next one; an empty one ends it.
    Received whole;
    bool typed = false;
    for (;;) {
      if (!wait_for(ev, next_limit(), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == slot &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return {};
      auto piece = read_slot();
      if (!piece) return {};
      if (piece->count == 0) break;
      if (typed && (piece->type != whole.type || piece->format != whole.format)) return {};
      whole.type = piece->type;
      whole.format = piece->format;
      typed = true;
      whole.count += piece->count;
      whole.data += piece->data;
      if (whole.data.size() > room) return {};
    }
    // Pieces that add up to nothing give no type to offer the data as.
    if (!typed) return {Outcome::refused, {}};
    return {Outcome::given, std::move(whole)};
  }

  std::string name_of(Atom a) {
    char* n = XGetAtomName(d, a);
    if (!n) return {};
    std::string s(n);
    XFree(n);
    return s;
  }

  // ---- the detached copy ----

  // Serves the restored contents in a child of its own session until another program takes
  // the clipboard or the display goes away. The child keeps only the display's connection.
  void detach() {
    XFlush(d);
    pid_t child = ::fork();
    if (child != 0) {
      detached = true;  // this process leaves the connection alone from now on
      return;
    }
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    const int keep = ConnectionNumber(d);
    if (keep > 3) ::close_range(3u, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
    XSetIOErrorHandler(end_quietly);
    XEvent ev;
    while (owning && next_event(ev, now() + 1e9)) handle(ev);
    ::_exit(0);
  }
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::~Clipboard() = default;

std::unique_ptr<Clipboard> Clipboard::open() {
  auto impl = std::make_unique<Impl>();
  impl->d = XOpenDisplay(nullptr);
  if (!impl->d) return nullptr;
  XSetErrorHandler(ignore_x_error);
  Display* d = impl->d;
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  impl->clipboard = atom("CLIPBOARD");
  impl->targets = atom("TARGETS");
  impl->timestamp = atom("TIMESTAMP");
  impl->incr = atom("INCR");
  impl->atom_pair = atom("ATOM_PAIR");
  impl->utf8 = atom("UTF8_STRING");
  impl->text = atom("TEXT");
  impl->plain = atom("text/plain;charset=utf-8");
  impl->slot = atom("ORLIM_QUORLA_CLIPBOARD");
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  impl->w = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);
  if (!impl->w) return nullptr;
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

Contents Clipboard::save() {
  using Outcome = Impl::Outcome;
  Impl& m = *impl_;
  Contents out;
  if (XGetSelectionOwner(m.d, m.clipboard) == 0) return out;
  out.owned = true;
  const double deadline = now() + kSaveSeconds;
  auto listed = m.convert(m.targets, deadline, kMaxSavedBytes);
  if (listed.outcome != Outcome::given || listed.data.format != 32) {
    out.whole = false;
    return out;
  }
  const auto* atoms = reinterpret_cast<const long*>(listed.data.data.data());
  std::vector<Atom> asked;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < listed.data.count; ++i) {
    const Atom target = static_cast<Atom>(atoms[i]);
    if (target == 0 || std::find(asked.begin(), asked.end(), target) != asked.end()) continue;
    asked.push_back(target);
    std::string name = m.name_of(target);
    if (name.empty() || meta_target(name)) continue;
    auto answer = m.convert(target, deadline, kMaxSavedBytes - kept);
    if (answer.outcome == Outcome::unread) {
      out.whole = false;
      return out;
    }
    if (answer.outcome == Outcome::refused || answer.data.type == m.atom_pair) continue;
    kept += answer.data.data.size();
    out.items.push_back(
        Item{name, m.name_of(answer.data.type), answer.data.format, answer.data.count, std::move(answer.data.data)});
  }
  return out;
}

bool Clipboard::putText(const std::string& text) {
  Impl& m = *impl_;
  std::vector<std::shared_ptr<const Offer>> offers;
  for (Atom target : {m.utf8, m.text, m.plain}) {
    Atom type = target == m.text ? m.utf8 : target;
    offers.push_back(std::make_shared<const Offer>(Offer{target, type, 8, text.size(), text}));
  }
  return m.take(std::move(offers));
}

bool Clipboard::stillOwned() {
  Impl& m = *impl_;
  XEvent ev;
  while (m.next_event(ev, 0)) m.handle(ev);
  return m.owning && XGetSelectionOwner(m.d, m.clipboard) == m.w;
}

void Clipboard::serveFor(double seconds) {
  Impl& m = *impl_;
  const double deadline = now() + seconds;
  XEvent ev;
  while (m.next_event(ev, deadline)) m.handle(ev);
}

void Clipboard::restore(const Contents& saved) {
  Impl& m = *impl_;
  if (m.detached || !stillOwned()) return;
  if (saved.items.empty()) return m.give_up();
  std::vector<std::shared_ptr<const Offer>> offers;
  for (const auto& item : saved.items) {
    Atom target = XInternAtom(m.d, item.target.c_str(), False);
    Atom type = XInternAtom(m.d, item.type.c_str(), False);
    if (!target || !type || item.data.size() != item.count * item_bytes(item.format)) continue;
    offers.push_back(std::make_shared<const Offer>(Offer{target, type, item.format, item.count, item.data}));
  }
  if (offers.empty()) return m.give_up();
  if (!m.take(std::move(offers))) return;
  m.detach();
}

}  // namespace tools::platform::clipboard
