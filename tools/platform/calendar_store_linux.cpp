// The calendar store of the desktop (evolution-data-server): its registry lists the calendars
// and their accounts (a calendar's account is its parent source); each calendar is opened with
// a calendar client that expands recurrences over the window.
#include <glib.h>
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "calendar_store.hpp"

namespace tools::platform::calendars {

namespace {

// Everything the store does in one run, from connecting to the last calendar read.
constexpr auto kBudget = std::chrono::seconds(20);
// A calendar of a remote account is not waited for until it comes on line: the events the store
// keeps for it are read as they are (this value means "do not wait").
constexpr guint32 kDoNotWaitOnline = static_cast<guint32>(-1);

// The store misses events that began before the window when their end is a local time of a
// named zone (it seems to compare that end as if it were UTC). It is asked for a day more on
// each side, and what does not overlap the window is left out here.
constexpr Instant kSearchMargin = 24 * 60 * 60;

// Holds exactly one reference to a GObject and drops it when destroyed. The constructor adopts the
// reference it is given without adding one, so a borrowed pointer must be passed through
// g_object_ref first. Moving empties the source, which lets a vector of these grow without
// releasing an object twice.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* ptr) : p(ptr) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(Ref&& other) noexcept : p(other.p) { other.p = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref& operator=(Ref&&) = delete;
};

// Cancels every call of the run once the budget is spent.
class Watchdog {
 public:
  // The deadline is fixed before the thread starts, so the time the thread takes to get going
  // counts against the budget.
  explicit Watchdog(std::chrono::steady_clock::duration budget) : cancellable_(g_cancellable_new()) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      // The wait returns the value of stopped_, so false means the deadline came with nobody
      // stopping it; a spurious wake-up just goes back to waiting.
      if (!stop_.wait_until(lock, deadline, [this] { return stopped_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The order matters: the flag is set under the mutex so the wake-up cannot be missed, and the
  // thread is joined before the cancellable it uses is released. An early end therefore does not
  // wait out the rest of the budget.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::thread thread_;
};

// Library messages would reach standard error, which the tools keep for their own lines.
GLogWriterOutput discard_message(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void discard_old_style_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Both handlers are process-wide, and GLib accepts a writer function only once per program, hence
// the once_flag for repeated connects.
void silence_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(discard_message, nullptr, nullptr);
    g_log_set_default_handler(discard_old_style_message, nullptr);
  });
}

std::string text_or_empty(const gchar* s) { return s ? s : ""; }

// Unlike text_or_empty, this keeps a missing text (null) apart from one that is present but empty.
std::optional<std::string> optional_text(const gchar* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// The extension is checked for first because e_source_get_extension would add a missing one to the
// source. An empty result means either no such extension or no backend name in it.
std::string backend_name(ESource* source, const gchar* extension) {
  if (!e_source_has_extension(source, extension)) return {};
  auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, extension));
  return text_or_empty(e_source_backend_get_backend_name(backend));
}

// An account that collects calendars (such as an Exchange or a Google account) says what it is;
// the built-in groups ("On This Computer", "On The Web", "CalDAV", "Contacts") say nothing,
// and the calendar's own backend tells.
SourceType source_type(ESource* parent, ESource* calendar) {
  std::string collection = backend_name(parent, E_SOURCE_EXTENSION_COLLECTION);
  // A named collection settles the type alone: a "contacts" calendar under a "google" collection
  // comes out as caldav, not birthdays. The calendar's own backend counts only when the parent
  // gives no name.
  if (!collection.empty()) {
    if (collection == "ews" || collection == "exchange" || collection == "microsoft365" || collection == "outlook")
      return SourceType::exchange;
    if (collection == "caldav" || collection == "webdav" || collection == "google" || collection == "owncloud" ||
        collection == "yahoo")
      return SourceType::caldav;
    return SourceType::other;
  }
  std::string backend = backend_name(calendar, E_SOURCE_EXTENSION_CALENDAR);
  if (backend == "local") return SourceType::local;
  if (backend == "ews" || backend == "microsoft365") return SourceType::exchange;
  if (backend == "caldav" || backend == "google") return SourceType::caldav;
  if (backend == "webcal") return SourceType::subscribed;
  if (backend == "contacts") return SourceType::birthdays;
  return SourceType::other;
}

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return s;
}

// "mailto:ana@example.com" and "ana@example.com" name the same person.
std::string mailbox_of(const std::string& address) {
  std::string lowered = lower_ascii(address);
  if (lowered.rfind("mailto:", 0) == 0) lowered.erase(0, 7);
  return lowered;
}

// The addresses of the user's mail identities, aliases included.
std::set<std::string> own_addresses(ESourceRegistry* registry) {
  std::set<std::string> addresses;
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* l = identities; l; l = l->next) {
    auto* identity =
        E_SOURCE_MAIL_IDENTITY(e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    std::string address = text_or_empty(e_source_mail_identity_get_address(identity));
    if (!address.empty()) addresses.insert(mailbox_of(address));
    // The addresses are the keys of this table; the values are not needed. The table is ours to
    // release, and null means there are no aliases.
    if (GHashTable* aliases = e_source_mail_identity_get_aliases_as_hash_table(identity)) {
      GHashTableIter it;
      gpointer key = nullptr;
      g_hash_table_iter_init(&it, aliases);
      while (g_hash_table_iter_next(&it, &key, nullptr)) addresses.insert(mailbox_of(static_cast<const char*>(key)));
      g_hash_table_unref(aliases);
    }
  }
  g_list_free_full(identities, g_object_unref);
  return addresses;
}

ParticipantStatus status_of(ICalParameterPartstat partstat) {
  switch (partstat) {
    case I_CAL_PARTSTAT_NEEDSACTION: return ParticipantStatus::pending;
    case I_CAL_PARTSTAT_ACCEPTED: return ParticipantStatus::accepted;
    case I_CAL_PARTSTAT_DECLINED: return ParticipantStatus::declined;
    case I_CAL_PARTSTAT_TENTATIVE: return ParticipantStatus::tentative;
    case I_CAL_PARTSTAT_DELEGATED: return ParticipantStatus::delegated;
    case I_CAL_PARTSTAT_COMPLETED: return ParticipantStatus::completed;
    case I_CAL_PARTSTAT_INPROCESS: return ParticipantStatus::inProcess;
    default: return ParticipantStatus::unknown;
  }
}

// The address is passed in because attendees and organizers are read with different getters. It is
// stored as written; only the comparison with `own` uses the mailbox_of form, so `own` must hold
// addresses in that form.
Participant participant_of(ICalProperty* property, const gchar* address, const std::set<std::string>& own) {
  Participant p;
  p.address = text_or_empty(address);
  p.isCurrentUser = !p.address.empty() && own.count(mailbox_of(p.address)) > 0;
  if (ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER)) {
    p.name = optional_text(i_cal_parameter_get_cn(cn));
    g_object_unref(cn);
  }
  if (ICalParameter* partstat = i_cal_property_get_first_parameter(property, I_CAL_PARTSTAT_PARAMETER)) {
    p.status = status_of(i_cal_parameter_get_partstat(partstat));
    g_object_unref(partstat);
  }
  return p;
}

// What add_occurrence needs to know about the calendar being read, handed through the library's
// untyped data pointer. It owns nothing: the pointers refer to locals of Store::events and to a
// library time zone, and `index` is the position in Store::calendars().
struct OpenCalendar {
  std::size_t index;
  ICalTimezone* zone;
  const std::set<std::string>* own;
  std::vector<Event>* events;
};

std::optional<Instant> instant_of(ICalTime* t, ICalTimezone* default_zone) {
  if (!t || i_cal_time_is_null_time(t)) return std::nullopt;
  ICalTimezone* zone = i_cal_time_is_utc(t) ? i_cal_timezone_get_utc_timezone() : i_cal_time_get_timezone(t);
  // Floating times, which carry no zone, and all-day dates are read in the caller's zone. With a
  // zone one hour ahead of UTC, an all-day 10 March starts at 23:00 UTC on 9 March.
  if (!zone || i_cal_time_is_date(t)) zone = default_zone;
  return static_cast<Instant>(i_cal_time_as_timet_with_zone(t, zone));
}

// Called once per occurrence. The times come from `start` and `end`, not from the component,
// because a recurring event's component does not give the times of each repetition. Occurrences of
// one series share their identifier.
gboolean add_occurrence(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                        GError**) {
  auto* open = static_cast<OpenCalendar*>(data);
  Event e;
  e.calendar = open->index;
  e.identifier = text_or_empty(i_cal_component_get_uid(component));
  e.title = optional_text(i_cal_component_get_summary(component));
  e.start = instant_of(start, open->zone);
  e.end = instant_of(end, open->zone);
  e.allDay = start && i_cal_time_is_date(start);
  e.location = optional_text(i_cal_component_get_location(component));
  e.notes = optional_text(i_cal_component_get_description(component));
  if (ICalProperty* url = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
    e.url = optional_text(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  // Each property returned is a reference of our own, released at the end of the pass. Stepping on
  // is still possible then, because the position is kept in the component and not in `p`.
  for (ICalProperty* p = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY); p;
       p = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY)) {
    e.attendees.push_back(participant_of(p, i_cal_property_get_attendee(p), *open->own));
    g_object_unref(p);
  }
  if (ICalProperty* organizer = i_cal_component_get_first_property(component, I_CAL_ORGANIZER_PROPERTY)) {
    e.organizer = participant_of(organizer, i_cal_property_get_organizer(organizer), *open->own);
    g_object_unref(organizer);
  }
  open->events->push_back(std::move(e));
  // TRUE asks for the next occurrence; FALSE would end the expansion.
  return TRUE;
}

// Never returns null: an unknown name falls back to UTC, so instant_of always has a zone to use.
// The zones belong to the library and must not be released.
ICalTimezone* zone_named(const std::string& name) {
  if (name == "UTC" || name == "Etc/UTC") return i_cal_timezone_get_utc_timezone();
  ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(name.c_str());
  return zone ? zone : i_cal_timezone_get_utc_timezone();
}

}  // namespace

struct Store::Impl {
  // The budget starts when Impl is created and is not renewed. If connecting takes 6 of the 20
  // seconds, 14 are left for reading events, including any time the caller spends in between.
  // Being the first member, it is destroyed after the registry and sources.
  Watchdog watchdog{kBudget};
  Ref<ESourceRegistry> registry;
  std::vector<Ref<ESource>> sources;  // one per calendar, in the same order
  std::vector<Calendar> calendars;
  std::set<std::string> own;
  std::string time_zone;
};

// The final 0 keeps an address that is already set. Changing the environment is not safe while
// other threads read it, so this belongs before Store::connect, which starts one.
void keepSessionBusFromLaunching() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0); }

std::expected<Store, StoreError> Store::connect(const std::string& timeZone) {
  silence_libraries();
  auto impl = std::make_unique<Impl>();
  impl->time_zone = timeZone;
  GError* error = nullptr;
  impl->registry.p = e_source_registry_new_sync(impl->watchdog.cancellable(), &error);
  if (!impl->registry.p) {
    g_clear_error(&error);
    return std::unexpected(StoreError::unavailable);
  }
  ESourceRegistry* registry = impl->registry.p;
  GList* enabled = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
  for (GList* l = enabled; l; l = l->next) {
    auto* source = E_SOURCE(l->data);
    Calendar calendar;
    calendar.title = text_or_empty(e_source_get_display_name(source));
    const gchar* parent_uid = e_source_get_parent(source);
    if (parent_uid && *parent_uid) {
      // A parent the registry does not know leaves the calendar without an account; the calendar
      // itself is still listed.
      if (ESource* parent = e_source_registry_ref_source(registry, parent_uid)) {
        calendar.account = Account{text_or_empty(e_source_get_uid(parent)),
                                   text_or_empty(e_source_get_display_name(parent)), source_type(parent, source)};
        g_object_unref(parent);
      }
    }
    impl->calendars.push_back(std::move(calendar));
    // The extra reference keeps the source alive after the list's own references are released
    // below. Both vectors grow together in each pass, since events() uses one index for both.
    impl->sources.emplace_back(E_SOURCE(g_object_ref(source)));
  }
  g_list_free_full(enabled, g_object_unref);
  impl->own = own_addresses(registry);
  return Store(std::move(impl));
}

// These members are defined here because destroying the unique_ptr needs the complete Impl.
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::vector<Calendar>& Store::calendars() const { return impl_->calendars; }

std::expected<std::vector<Event>, StoreError> Store::events(Instant start, Instant end) const {
  std::vector<Event> events;
  GCancellable* cancellable = impl_->watchdog.cancellable();
  ICalTimezone* zone = zone_named(impl_->time_zone);
  for (std::size_t i = 0; i < impl_->sources.size() && !g_cancellable_is_cancelled(cancellable); ++i) {
    GError* error = nullptr;
    Ref<EClient> client(e_cal_client_connect_sync(impl_->sources[i].p, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                  kDoNotWaitOnline, cancellable, &error));
    if (!client.p) {
      g_clear_error(&error);
      // A calendar that cannot be opened is skipped and the others are still read, so a successful
      // result may lack its events.
      continue;
    }
    auto* cal = E_CAL_CLIENT(client.p);
    // Set before expanding, so the library resolves floating times in the same zone that
    // instant_of uses.
    e_cal_client_set_default_timezone(cal, zone);
    // A fresh copy for each calendar: the address its backend reports counts as the user's there
    // only and must not carry over to the next. If the backend reports none, the mail identities
    // alone decide.
    std::set<std::string> own = impl_->own;
    gchar* address = nullptr;
    if (e_client_get_backend_property_sync(client.p, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address, cancellable,
                                           &error) &&
        address && *address) {
      own.insert(mailbox_of(address));
    }
    g_free(address);
    g_clear_error(&error);
    OpenCalendar open{i, zone, &own, &events};
    e_cal_client_generate_instances_sync(cal, static_cast<time_t>(start - kSearchMargin),
                                         static_cast<time_t>(end + kSearchMargin), cancellable, add_occurrence, &open);
  }
  // A partial list is dropped rather than returned as complete. The cancellable stays cancelled,
  // so later calls on this store fail as well.
  if (g_cancellable_is_cancelled(cancellable)) return std::unexpected(StoreError::unavailable);
  // Removes what only the search margin brought in. For a window from 1000 to 2000, an event from
  // 900 to 1000 or from 2000 to 2100 goes, while one from 1900 to 2500 stays. An event lacking a
  // start or an end cannot be tested and is kept.
  std::erase_if(events, [&](const Event& e) { return e.start && e.end && !(*e.start<end&& * e.end> start); });
  return events;
}

}  // namespace tools::platform::calendars
