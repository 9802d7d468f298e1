// The accessibility bus through GLib's D-Bus client and libatspi. GLib stays inside this file.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>

#include "accessibility.hpp"

namespace tools::platform::accessibility {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kCallMs = 3000;  // the bus and its registry may be started on demand

// Shared between the connect callback and the loop that waits for it. `done` is separate from
// `connection` because a failed attempt leaves the pointer null and must still end the wait.
struct Connecting {
  GDBusConnection* connection = nullptr;
  bool done = false;
};

// Runs inside the loop of connect_bounded(). Cancelling makes the pending connect complete with an
// error, so the callback still fires and the loop ends by its usual path.
gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// Connects to a bus address, giving up after kConnectMs; nullptr on failure.
GDBusConnection* connect_bounded(const char* address) {
  GMainContext* context = g_main_context_new();
  // A private context, made the thread's default, receives both the connect result and the timer,
  // so waiting here dispatches none of the sources of the caller's own main loop.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GSource* deadline = g_timeout_source_new(kConnectMs);
  g_source_set_callback(deadline, on_deadline, cancellable, nullptr);
  g_source_attach(deadline, context);

  Connecting c;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer self) {
        auto* c = static_cast<Connecting*>(self);
        c->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        c->done = true;
      },
      &c);
  while (!c.done) g_main_context_iteration(context, TRUE);

  // If the timer has already fired, its source is destroyed, but the reference held here keeps
  // this second destroy harmless.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return c.connection;
}

// Calls a method with no arguments; its reply, or nullptr.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, reply, G_DBUS_CALL_FLAGS_NONE,
                                     kCallMs, nullptr, nullptr);
}

}  // namespace

// The last argument 0 keeps an address that is already set; only a missing variable gets the
// "disabled:" value.
void keepSessionBusFromLaunching() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0); }

// Goes from the session bus to the accessibility bus address, then pings the registry there. The
// time-outs of the two connects and two calls add up to 2 x 1000 + 2 x 3000 = 8000 ms, so a caller
// may wait for seconds. Both connections are private to this call and are closed before it
// returns.
bool trusted() {
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_address) return false;
  GDBusConnection* session = connect_bounded(session_address);
  g_free(session_address);
  if (!session) return false;

  bool answered = false;
  GVariant* reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", G_VARIANT_TYPE("(s)"));
  if (reply) {
    const gchar* a11y_address = nullptr;
    // "&s" borrows the string from `reply`, so `reply` is released only after the address has been
    // used to connect.
    g_variant_get(reply, "(&s)", &a11y_address);
    GDBusConnection* a11y = a11y_address && *a11y_address ? connect_bounded(a11y_address) : nullptr;
    if (a11y) {
      GVariant* pong = call(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.freedesktop.DBus.Peer", "Ping", nullptr);
      if (pong) {
        answered = true;
        g_variant_unref(pong);
      }
      g_dbus_connection_close_sync(a11y, nullptr, nullptr);
      g_object_unref(a11y);
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return answered;
}

// ---- the AT-SPI session ----

namespace {

// The system uptime in seconds, on the clock of platform::uptime().
double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

AtspiAccessible* raw(const std::shared_ptr<void>& handle) { return static_cast<AtspiAccessible*>(handle.get()); }

// Takes over a reference the caller owns.
std::shared_ptr<void> own(AtspiAccessible* a) {
  // A shared_ptr built from null with a deleter would still run that deleter, so null becomes an
  // empty handle instead. Callers can then test the handle for a missing object.
  if (!a) return nullptr;
  return std::shared_ptr<void>(a, [](void* p) { g_object_unref(p); });
}

// True when the call failed; clears the error.
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// Takes ownership of `text` and frees it on both paths. `error` is a reference, so its value is
// read after the call that produced `text` has set it, even though both appear in one argument
// list. An empty string is a value, not a failure.
std::optional<std::string> take_string(gchar* text, GError*& error) {
  if (failed(error) || !text) {
    g_free(text);
    return std::nullopt;
  }
  std::string out(text);
  g_free(text);
  return out;
}

// windows() relies on the "AXWindow" group, and windowOf() tests the same three roles directly, so
// a role added to one belongs in the other. Roles outside the list, such as alerts, become
// "AXGroup" and do not count as windows.
const char* role_word(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_ENTRY: return "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_TEXT: return "AXTextArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    default: return "AXGroup";
  }
}

// An application or a window lists at most this many children when looked through whole.
constexpr gint kMaxListed = 256;

}  // namespace

// The deadline itself counts as expired: a read at exactly `deadline` is not made.
bool Session::expired(double deadline) { return now() >= deadline; }

Session* Session::open(int call_timeout_ms) {
  static Session* session = nullptr;
  // Once a session exists, the time-out argument of later calls is ignored. A failed opening
  // leaves the pointer null, so the next call tries everything again.
  if (session) return session;
  // libatspi ends the process when it is used without a bus: it is started only once the bus
  // and its registry have answered.
  if (!trusted()) return nullptr;
  int started = atspi_init();
  // atspi_init() gives 0 when it starts the library and 1 when it was already started; both are
  // usable.
  if (started != 0 && started != 1) return nullptr;
  // The second value is the allowance for apps that have just started; making it equal gives them
  // no longer wait than others.
  atspi_set_timeout(call_timeout_ms, call_timeout_ms);
  session = new Session();
  return session;
}

std::optional<Element> Session::application(int pid, double deadline) {
  if (expired(deadline)) return std::nullopt;
  auto desktop = own(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  GError* error = nullptr;
  gint count = atspi_accessible_get_child_count(raw(desktop), &error);
  if (failed(error) || count < 0) return std::nullopt;
  // Only the first 256 applications are searched, so one listed beyond them is not found.
  for (gint i = 0; i < count && i < kMaxListed; ++i) {
    if (expired(deadline)) return std::nullopt;
    auto app = own(atspi_accessible_get_child_at_index(raw(desktop), i, &error));
    // An application that fails to answer is skipped, so that it does not hide the one sought
    // further on.
    if (failed(error) || !app) continue;
    if (expired(deadline)) return std::nullopt;
    guint owner = atspi_accessible_get_process_id(raw(app), &error);
    if (failed(error)) continue;
    if (static_cast<int>(owner) == pid) {
      Element e;
      e.handle_ = app;
      return e;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Element>> Session::windows(const Element& application, double deadline) {
  auto listed = children(application, kMaxListed, deadline);
  // children() reports the full count even though it fetches only 256, so an application with 257
  // children gives none rather than a list that might lack a window.
  if (!listed || listed->count > static_cast<size_t>(kMaxListed)) return std::nullopt;
  std::vector<Element> out;
  for (const auto& child : listed->first) {
    auto word = role(child, deadline);
    // One unreadable role fails the whole call, since leaving that child out would make an
    // incomplete list look complete.
    if (!word) return std::nullopt;
    if (*word == "AXWindow") out.push_back(child);
  }
  return out;
}

std::optional<std::string> Session::role(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  AtspiRole r = atspi_accessible_get_role(raw(e.handle_), &error);
  if (failed(error)) return std::nullopt;
  return std::string(role_word(r));
}

std::optional<std::string> Session::name(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  return take_string(atspi_accessible_get_name(raw(e.handle_), &error), error);
}

std::optional<std::string> Session::description(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  return take_string(atspi_accessible_get_description(raw(e.handle_), &error), error);
}

std::optional<bool> Session::enabled(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  AtspiStateSet* states = atspi_accessible_get_state_set(raw(e.handle_));
  if (!states) return std::nullopt;
  bool defunct = atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
  bool on = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
  g_object_unref(states);
  // The object is gone, so its ENABLED bit says nothing; none keeps this apart from a control that
  // is really disabled.
  if (defunct) return std::nullopt;
  return on;
}

// With 40 children and a `limit` of 10, `count` is 40 and `first` holds 10; a limit of 0 reads the
// count alone. The list is all or nothing: a child that fails, or a deadline passed midway,
// discards what was gathered.
std::optional<Children> Session::children(const Element& e, std::size_t limit, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  gint count = atspi_accessible_get_child_count(raw(e.handle_), &error);
  if (failed(error) || count < 0) return std::nullopt;
  Children out;
  out.count = static_cast<size_t>(count);
  for (gint i = 0; i < count && static_cast<size_t>(i) < limit; ++i) {
    if (expired(deadline)) return std::nullopt;
    auto child = own(atspi_accessible_get_child_at_index(raw(e.handle_), i, &error));
    if (failed(error) || !child) return std::nullopt;
    Element c;
    c.handle_ = child;
    out.first.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> Session::documentAddress(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  AtspiDocument* document = atspi_accessible_get_document_iface(raw(e.handle_));
  if (!document) return std::nullopt;
  std::optional<std::string> address;
  for (const char* key : {"DocURL", "URI"}) {
    if (expired(deadline)) break;
    GError* error = nullptr;
    auto value =
        take_string(atspi_document_get_document_attribute_value(document, const_cast<gchar*>(key), &error), error);
    // An empty "DocURL" counts as missing, so "URI" is tried next. If neither has text, or time
    // runs out between them, the result is none.
    if (value && !value->empty()) {
      address = std::move(value);
      break;
    }
  }
  g_object_unref(document);
  return address;
}

// ---- the focused field and its text ----

namespace {

// The element's states; none when they cannot be read or the element is gone.
struct States {
  AtspiStateSet* set = nullptr;
  explicit States(AtspiAccessible* a) : set(atspi_accessible_get_state_set(a)) {}
  ~States() {
    if (set) g_object_unref(set);
  }
  bool has(AtspiStateType s) const { return set && atspi_state_set_contains(set, s); }
  bool readable() const { return set && !has(ATSPI_STATE_DEFUNCT); }
};

// Number of UTF-16 code units of the UTF-8 text's code points from `from` (inclusive) to
// `to` (exclusive), counted in code points; none when the text has fewer.
struct Counted {
  std::size_t before = 0;  // UTF-16 units of the first `from` code points
  std::size_t inside = 0;  // UTF-16 units of the code points from `from` to `to`
};
// Expects valid UTF-8 and `from` not above `to`, and takes each length from the lead byte. For
// "a", an emoji and "b" with the range 1 to 2, the "a" adds 1 to `before`, the emoji's four bytes
// add 2 to `inside`, and counting stops before "b".
std::optional<Counted> count_units(const char* text, std::size_t from, std::size_t to) {
  Counted c;
  std::size_t points = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && points < to) {
    unsigned char lead = *p;
    std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t units = bytes == 4 ? 2 : 1;
    for (std::size_t i = 1; i < bytes; ++i) {
      // Stepping over the terminating zero would send the next read past the end of the text.
      if (!p[i]) return std::nullopt;  // cut short
    }
    (points < from ? c.before : c.inside) += units;
    ++points;
    p += bytes;
  }
  if (points != to) return std::nullopt;
  return c;
}

// The first selection's ends in characters; none without one.
std::optional<std::pair<gint, gint>> first_selection(AtspiText* text) {
  GError* error = nullptr;
  gint n = atspi_text_get_n_selections(text, &error);
  if (failed(error) || n < 1) return std::nullopt;
  AtspiRange* range = atspi_text_get_selection(text, 0, &error);
  if (failed(error) || !range) {
    if (range) g_free(range);
    return std::nullopt;
  }
  std::pair<gint, gint> ends{range->start_offset, range->end_offset};
  g_free(range);
  // A caret has equal ends and is refused here, together with reversed or negative ones, so
  // callers can cast both ends to unsigned and rely on start < end.
  if (ends.first < 0 || ends.second <= ends.first) return std::nullopt;
  return ends;
}

}  // namespace

std::optional<Element> Session::focusedElement(const Element& application, double deadline) {
  auto top = windows(application, deadline);
  if (!top) return std::nullopt;
  // The queue owns a reference to each element it holds. Growing it may move the handles but not
  // the objects, so `node` stays valid while its children are added.
  std::vector<std::shared_ptr<void>> queue;
  for (const auto& w : *top) queue.push_back(w.handle_);
  for (std::size_t next = 0; next < queue.size() && next < kMaxFocusWalk; ++next) {
    if (expired(deadline)) return std::nullopt;
    AtspiAccessible* node = raw(queue[next]);
    States states(node);
    // A hidden or vanished element is dropped with its whole subtree, because its children are
    // never queued.
    if (!states.readable() || !states.has(ATSPI_STATE_SHOWING)) continue;
    if (states.has(ATSPI_STATE_FOCUSED)) {
      Element e;
      e.handle_ = queue[next];
      return e;
    }
    // Tested after FOCUSED, so a list or table that has the focus itself is still found; only its
    // children are left out.
    if (states.has(ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    if (failed(error) || count <= 0) continue;
    for (gint i = 0; i < count && static_cast<std::size_t>(i) < kMaxFocusChildren; ++i) {
      // A full queue stops the adding but not the search: elements already queued are still
      // examined. After a passed deadline, the check at the top of the outer loop ends the walk.
      if (queue.size() >= kMaxFocusWalk || expired(deadline)) break;
      auto child = own(atspi_accessible_get_child_at_index(node, i, &error));
      if (failed(error) || !child) continue;
      queue.push_back(std::move(child));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Session::subrole(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  AtspiRole r = atspi_accessible_get_role(raw(e.handle_), &error);
  if (failed(error)) return std::nullopt;
  // An empty string means the role was read and is not a password field; none means it could not
  // be read.
  return std::string(r == ATSPI_ROLE_PASSWORD_TEXT ? "AXSecureTextField" : "");
}

std::optional<std::string> Session::identifier(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  GError* error = nullptr;
  return take_string(atspi_accessible_get_accessible_id(raw(e.handle_), &error), error);
}

// The search begins at the parent, so a top-level window passed in gives none: its parent is the
// application, where the climb stops.
std::optional<Element> Session::windowOf(const Element& e, double deadline) {
  if (!e) return std::nullopt;
  std::shared_ptr<void> at = e.handle_;
  // The limit of 64 levels also ends the climb if an app reports parents that form a loop.
  for (int depth = 0; depth < 64; ++depth) {
    if (expired(deadline)) return std::nullopt;
    GError* error = nullptr;
    auto parent = own(atspi_accessible_get_parent(raw(at), &error));
    if (failed(error) || !parent) return std::nullopt;
    AtspiRole r = atspi_accessible_get_role(raw(parent), &error);
    if (failed(error) || r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME) return std::nullopt;
    if (r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG) {
      Element w;
      w.handle_ = parent;
      return w;
    }
    at = parent;
  }
  return std::nullopt;
}

std::optional<TextRange> Session::selectedRange(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(raw(e.handle_));
  if (!text) return std::nullopt;
  std::optional<TextRange> out;
  if (auto ends = first_selection(text); ends && !expired(deadline)) {
    GError* error = nullptr;
    // Everything from character 0 is read, not just the selection, because `location` needs the
    // UTF-16 length of all the text before it. If the text has become shorter than the selection's
    // end, count_units() gives none.
    gchar* upto = atspi_text_get_text(text, 0, ends->second, &error);
    if (!failed(error) && upto) {
      auto counted = count_units(upto, static_cast<std::size_t>(ends->first), static_cast<std::size_t>(ends->second));
      if (counted) {
        out = TextRange{static_cast<std::size_t>(ends->first), static_cast<std::size_t>(ends->second), counted->before,
                        counted->inside};
      }
    }
    g_free(upto);
  }
  g_object_unref(text);
  return out;
}

std::optional<std::string> Session::selectedText(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(raw(e.handle_));
  if (!text) return std::nullopt;
  std::optional<std::string> out;
  // The selection is asked for again here, so the text may belong to another range than an earlier
  // selectedRange() returned.
  if (auto ends = first_selection(text); ends && !expired(deadline)) {
    GError* error = nullptr;
    out = take_string(atspi_text_get_text(text, ends->first, ends->second, &error), error);
  }
  g_object_unref(text);
  return out;
}

std::optional<bool> Session::textSettable(const Element& e, double deadline) {
  if (!e || expired(deadline)) return std::nullopt;
  States states(raw(e.handle_));
  if (!states.readable()) return std::nullopt;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(raw(e.handle_));
  // An element without the EditableText interface is a definite false, whereas one whose states
  // cannot be read gives none.
  if (!editable) return false;
  g_object_unref(editable);
  return states.has(ATSPI_STATE_EDITABLE);
}

bool Session::replaceText(const Element& e, std::size_t start, std::size_t end, const std::string& text,
                          double deadline) {
  // `start` and `end` count characters, as in TextRange, not its UTF-16 fields. The G_MAXINT test,
  // with `start` not above `end`, makes both casts to gint below exact.
  if (!e || expired(deadline) || end < start || end > G_MAXINT) return false;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(raw(e.handle_));
  if (!editable) return false;
  GError* error = nullptr;
  // Deleting comes first, which leaves `start` valid for the insertion: with 2, 5 and "xy",
  // characters 2 to 4 go and "xy" lands at 2. An empty `text` only deletes.
  bool ok = atspi_editable_text_delete_text(editable, static_cast<gint>(start), static_cast<gint>(end), &error) &&
            !failed(error);
  // When the call itself returns false, the && above skips failed(), so this frees any error and
  // leaves the pointer null for the insertion.
  failed(error);
  if (ok && !text.empty()) {
    ok = !expired(deadline) && text.size() <= G_MAXINT &&
         atspi_editable_text_insert_text(editable, static_cast<gint>(start), text.c_str(),
                                         static_cast<gint>(text.size()), &error) &&
         !failed(error);
    failed(error);
  }
  g_object_unref(editable);
  return ok;
}

// Uses only the bus name and path stored in the object, so it needs no deadline. Values are
// comparable between processes only while each one uses the same constants, byte order and
// separator.
std::uint64_t Session::identityHash(const Element& e) {
  // FNV-1a over the bus name, a zero byte and the object path.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // The cast keeps bytes above 0x7F from being sign-extended, which would change the hash
      // where char is signed.
      h ^= static_cast<unsigned char>(s[i]);
      h *= 1099511628211ull;
    }
  };
  // An empty element gives the untouched starting value.
  if (!e) return h;
  auto* object = ATSPI_OBJECT(raw(e.handle_));
  const char* bus = object->app && object->app->bus_name ? object->app->bus_name : "";
  const char* path = object->path ? object->path : "";
  // The + 1 includes the terminating zero; without it, "ab" with "c" and "a" with "bc" would hash
  // alike.
  mix(bus, std::strlen(bus) + 1);
  mix(path, std::strlen(path));
  return h;
}

}  // namespace tools::platform::accessibility
