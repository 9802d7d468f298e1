#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "domain/ical.hpp"
#include "domain/ical_parse_work.hpp"
#include "domain/ical_rule.hpp"
#include "domain/ical_text.hpp"

namespace domain::ical {

std::chrono::sys_seconds instant_of(const IcsTime& t, const cctz::time_zone& default_zone) {
  switch (t.form) {
    case IcsTime::Form::Utc:
      // The seconds since the epoch, counted without a zone lookup: as cctz::convert in UTC.
      return std::chrono::sys_seconds(std::chrono::seconds(t.value - cctz::civil_second(1970, 1, 1, 0, 0, 0)));
    case IcsTime::Form::Zoned: return to_utc(t.zone, t.value);
    case IcsTime::Form::Date:
    case IcsTime::Form::Floating: break;
  }
  return to_utc(default_zone, t.value);
}

std::size_t Overrides::Hash::operator()(std::string_view uid) const { return std::hash<std::string_view>{}(uid); }

void Overrides::put(std::string uid, std::int64_t unix_seconds, VEvent event) {
  auto& slots = index_[std::move(uid)];
  auto [it, inserted] = slots.try_emplace(unix_seconds, events_.size());
  if (inserted) {
    events_.push_back(std::move(event));
    taken_.push_back(false);
  } else {
    events_[it->second] = std::move(event);
  }
}

std::optional<VEvent> Overrides::take(std::string_view uid, std::int64_t unix_seconds) {
  return series(uid).take(unix_seconds);
}

Overrides::Series Overrides::series(std::string_view uid) {
  Series out;
  if (auto it = index_.find(uid); it != index_.end()) {
    out.overrides_ = this;
    out.slots_ = &it->second;
  }
  return out;
}

bool Overrides::Series::contains(std::int64_t unix_seconds) const { return slots_ && slots_->contains(unix_seconds); }

std::optional<VEvent> Overrides::Series::take(std::int64_t unix_seconds) {
  if (!slots_) return std::nullopt;
  auto it = slots_->find(unix_seconds);
  if (it == slots_->end()) return std::nullopt;
  const std::size_t at = it->second;
  slots_->erase(it);
  overrides_->taken_[at] = true;
  return std::move(overrides_->events_[at]);
}

std::vector<VEvent> Overrides::take_rest() {
  // The events not taken move down over the taken ones, in place: the list is handed over whole.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (taken_[i]) continue;
    if (kept != i) events_[kept] = std::move(events_[i]);
    ++kept;
  }
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(kept), events_.end());
  std::vector<VEvent> rest = std::move(events_);
  events_.clear();
  taken_.clear();
  index_.clear();
  return rest;
}

std::optional<VEvent> take_override(Overrides& overrides, std::string_view uid, std::int64_t unix_seconds) {
  return overrides.take(uid, unix_seconds);
}

namespace {

using domain::time::Instant;

// The window in whole seconds: s < to exactly when s < to_ceil; s > from exactly when
// s > from_floor; s == from only when `from` is a whole second.
struct Window {
  std::int64_t from_floor;
  std::int64_t to_ceil;
  bool from_whole;

  explicit Window(const Expansion& c)
      : from_floor(unix_seconds(std::chrono::floor<std::chrono::seconds>(c.from))),
        to_ceil(unix_seconds(std::chrono::ceil<std::chrono::seconds>(c.to))),
        from_whole(std::chrono::floor<std::chrono::seconds>(c.from) == c.from) {}
};

// Whether whole seconds since the epoch fit an `Instant`.
bool fits_instant(std::int64_t s) {
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Instant::duration::max()).count();
  return s > -limit && s < limit;
}

Instant to_instant(std::int64_t s) { return Instant(std::chrono::seconds(s)); }

std::int64_t seconds_of(std::chrono::milliseconds d) { return d.count() / 1000; }

// The length in seconds of an occurrence of `event` that starts at `start` (negative when the event
// ends before it starts).
std::int64_t length_of(const VEvent& event, const Expansion& context, const IcsTime& start) {
  if (event.end) {
    if (event.start)
      return unix_seconds(instant_of(*event.end, context.zone)) - unix_seconds(instant_of(*event.start, context.zone));
    return start.is_date() ? 86400 : 0;
  }
  if (event.duration) return seconds_of(*event.duration);
  return start.is_date() ? 86400 : 0;
}

// The occurrence of `event` at the given start, whose instant and length are already known.
std::optional<Occurrence> occurrence_at(const VEvent& event, const Expansion& context, const Window& window,
                                        const IcsTime& start, std::int64_t start_s, std::int64_t length,
                                        const std::optional<IcsTime>& instance) {
  if (event.status == "CANCELLED") return std::nullopt;
  std::int64_t end_s = length > 0 ? start_s + length : start_s;
  bool inside = start_s < window.to_ceil &&
                (end_s > window.from_floor || (end_s == start_s && window.from_whole && start_s == window.from_floor));
  if (!inside || !fits_instant(start_s) || !fits_instant(end_s)) return std::nullopt;

  Occurrence o;
  o.id = event.uid.empty() ? fmt::format("{}-{}", event.summary, start_s) : event.uid;
  if (instance) {
    auto at = cctz::convert(instant_of(*instance, context.zone), cctz::utc_time_zone());
    o.id += fmt::format("@{:04}{:02}{:02}T{:02}{:02}{:02}Z", at.year(), at.month(), at.day(), at.hour(), at.minute(),
                        at.second());
  }
  cap(o.id, 500);
  o.title = trim(event.summary).empty() ? std::string("Sem título") : event.summary;
  o.description = event.description;
  o.location = event.location;
  o.link = event.conference.empty() ? event.url : event.conference;
  o.attendees = event.attendees;
  switch (start.form) {
    case IcsTime::Form::Zoned: o.time_zone = start.zone.name(); break;
    case IcsTime::Form::Utc: break;
    case IcsTime::Form::Date:
    case IcsTime::Form::Floating: o.time_zone = context.zone.name(); break;
  }
  o.start = to_instant(start_s);
  o.end = to_instant(end_s);
  o.all_day = start.is_date();
  return o;
}

constexpr std::int64_t max_periods = 20000;
constexpr std::size_t max_generated = 8000;

// The work left to one event's rule and to the whole read.
struct Work {
  WorkBudget& read;
  std::int64_t event = max_event_work;

  enum class Spent { Ok, EventDone, ReadDone };
  Spent spend(std::int64_t n) {
    if (n > event) return Spent::EventDone;
    if (!read.take(n)) return Spent::ReadDone;
    event -= n;
    return Spent::Ok;
  }
};

// The number of periods that end before the window can matter, for a rule without count.
std::int64_t periods_to_skip(const Rule& rule, const VEvent& event, const Expansion& context, const Window& window,
                             std::int64_t start_s) {
  std::int64_t length;
  if (event.end) length = unix_seconds(instant_of(*event.end, context.zone)) - start_s;
  else if (event.duration) length = seconds_of(*event.duration);
  else length = 86400;
  // An end before the start (or a negative DURATION) must not widen the gap: such an
  // occurrence ends where it starts.
  length = std::max<std::int64_t>(length, 0);
  std::int64_t gap = (window.from_floor - length) - start_s;
  if (gap < 172800) return 0;
  std::int64_t days = gap / 86400 - 1;
  std::int64_t per = 1;
  switch (rule.freq) {
    case Freq::Daily: per = 1; break;
    case Freq::Weekly: per = 7; break;
    case Freq::Monthly: per = 31; break;
    case Freq::Yearly: per = 366; break;
  }
  return days / per / rule.interval;
}

// The work of making one occurrence of the event: copying its texts and its attendees.
std::int64_t occurrence_cost(const VEvent& event) {
  std::size_t bytes = event.uid.size() + event.summary.size() + event.description.size() + event.location.size() +
                      event.url.size() + event.conference.size();
  for (const auto& a : event.attendees) bytes += (a.name ? a.name->size() : 0) + (a.email ? a.email->size() : 0);
  return occurrence_work + static_cast<std::int64_t>(event.attendees.size()) * attendee_work +
         static_cast<std::int64_t>(bytes);
}

// The memory one occurrence of the event keeps, its meeting link aside: itself, the copies of its
// texts and its attendees, and its room in the list of occurrences (which grows by doubling).
std::size_t occurrence_memory(const VEvent& event) {
  std::size_t bytes = 2 * sizeof(Occurrence) + kept_text(event.uid.size() + 24) + kept_text(event.summary.size()) +
                      kept_text(event.description.size()) + kept_text(event.location.size()) +
                      kept_text(std::max(event.url.size(), event.conference.size())) +
                      event.attendees.size() * sizeof(EventAttendee);
  for (const auto& a : event.attendees)
    bytes += (a.name ? kept_text(a.name->size()) : 0) + (a.email ? kept_text(a.email->size()) : 0);
  return bytes;
}

// What placing an instance tells the walk over a master's instances.
enum class Next { Go, Full, OutOfWork };

// Calls `place` with each instance the rule generates after the start (which counts as the
// first) and the Unix seconds of its instant, in order, until the rule ends, its work runs out,
// or `place` says to stop: then gives what `place` said, or Go when the rule ended, or OutOfWork
// when the read's budget ran out. The instances are placed as they are made, never gathered.
template <class Place>
Next generate(const Rule& rule, const VEvent& event, const Expansion& context, const Window& window, Work& work,
              Place&& place) {
  const IcsTime& start = *event.start;
  const Anchor anchor(start);
  const std::int64_t start_s = unix_seconds(instant_of(start, context.zone));
  const std::int64_t first = rule.count ? 0 : periods_to_skip(rule, event, context, window, start_s);
  std::optional<std::int64_t> until_s;
  if (rule.until && !rule.until->is_date()) until_s = unix_seconds(instant_of(*rule.until, context.zone));
  const cctz::civil_second time_of_day = start.value;
  std::uint64_t instances = 1;
  std::size_t generated = 0;
  const std::int64_t cost = period_work(rule);
  std::vector<cctz::civil_day> days;
  for (std::int64_t p = first; p < first + max_periods; ++p) {
    if (auto spent = work.spend(cost); spent != Work::Spent::Ok)
      return spent == Work::Spent::ReadDone ? Next::OutOfWork : Next::Go;
    candidates(rule, anchor, p, days);
    for (cctz::civil_day d : days) {
      if (d <= anchor.day) continue;
      IcsTime t = start;
      t.value = cctz::civil_second(d.year(), d.month(), d.day(), time_of_day.hour(), time_of_day.minute(),
                                   time_of_day.second());
      std::int64_t t_s = unix_seconds(instant_of(t, context.zone));
      if (rule.until) {
        if (rule.until->is_date() ? d > rule.until->day() : t_s > *until_s) return Next::Go;
      }
      if (rule.count && instances >= *rule.count) return Next::Go;
      if (t_s >= window.to_ceil) return Next::Go;
      if (auto spent = work.spend(instance_work); spent != Work::Spent::Ok)
        return spent == Work::Spent::ReadDone ? Next::OutOfWork : Next::Go;
      if (Next next = place(t, t_s); next != Next::Go) return next;
      ++instances;
      if (++generated == max_generated) return Next::Go;
    }
  }
  return Next::Go;
}

// The memory of one entry of a hash map or set: its node and its share of the buckets.
constexpr std::size_t kHashEntry = 64;

// The instants already placed for one master, first come first kept. A rule's instances come in
// increasing order, so a set to look them up in is built only when an instant does not. Kept
// from master to master, so that its memory is taken once per read.
class Seen {
 public:
  void clear() {
    order_.clear();
    // A set is dropped whole rather than emptied: emptying it would cost its buckets again for
    // every later master.
    if (!sorted_) set_ = {};
    sorted_ = true;
  }
  // True when `s` is new.
  bool insert(std::int64_t s) {
    if (sorted_ && (order_.empty() || s > order_.back())) {
      order_.push_back(s);
      return true;
    }
    if (sorted_) {
      set_.insert(order_.begin(), order_.end());
      sorted_ = false;
    }
    return set_.insert(s).second;
  }
  bool contains(std::int64_t s) const {
    return sorted_ ? std::binary_search(order_.begin(), order_.end(), s) : set_.contains(s);
  }

 private:
  std::vector<std::int64_t> order_;
  std::unordered_set<std::int64_t> set_;
  bool sorted_ = true;
};

// Sorted, so that each instance finds its match by halving: a feed may list many thousands.
template <class T>
bool listed(const std::vector<T>& sorted, const T& v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

// The meeting link of one event (master or override): looked for with its first occurrence, the
// search's work taken from the read's budget, and copied into each occurrence after it.
class EventLink {
 public:
  explicit EventLink(const VEvent& event) : event_(event) {}

  // Gives the occurrence its event's link, adding the copy's bytes to `cost` and its memory to
  // `memory`; false when the budget cannot pay for the search.
  bool give(Occurrence& o, WorkBudget& budget, std::int64_t& cost, std::size_t& memory) {
    if (!searched_ && !search(budget)) return false;
    o.meeting_link = link_;
    if (link_) {
      cost += static_cast<std::int64_t>(link_->size());
      memory += kept_text(link_->size());
    }
    return true;
  }

 private:
  // Once an event: out of line, so that it leaves the expansion's loops to be compiled as one.
  [[gnu::noinline]] bool search(WorkBudget& budget) {
    const std::string_view link = event_.conference.empty() ? event_.url : event_.conference;
    auto found = meeting_link({link, event_.location, event_.description}, budget);
    if (!found) return false;
    link_ = std::move(*found);
    searched_ = true;
    return true;
  }

  const VEvent& event_;
  bool searched_ = false;
  std::optional<std::string> link_;
};

// The occurrence of a single event or a remaining override, with its meeting link, taken from the
// budget into `out`; false when the budget cannot pay for it.
bool add_one(const VEvent& event, const Expansion& context, const Window& window, const IcsTime& start,
             const std::optional<IcsTime>& instance, WorkBudget& budget, std::vector<Occurrence>& out) {
  auto o = occurrence_at(event, context, window, start, unix_seconds(instant_of(start, context.zone)),
                         length_of(event, context, start), instance);
  if (!o) return true;
  std::int64_t cost = occurrence_cost(event);
  std::size_t memory = occurrence_memory(event);
  EventLink link(event);
  if (!link.give(*o, budget, cost, memory) || !budget.take(cost) || !budget.take_kept(memory)) return false;
  out.push_back(std::move(*o));
  return true;
}

// A listed date (RDATE) of a master: the Unix seconds of its instant and its place in the list.
struct ListedDate {
  std::int64_t s;
  std::uint32_t at;
  auto operator<=>(const ListedDate&) const = default;
};

// The listed dates of a master to place, in the order listed: for each instant, the first date
// listed with it, unless the start or a generated instance already had it (`seen`) or an exclusion
// removes it. Only the dates that can matter are ordered: those whose occurrence can reach the
// window (`longest` bounds the length of any), and those an override replaces; the others would
// make nothing. They are ordered by instant once and walked beside the sorted exclusions, so that
// a list costs what ordering it costs, however its dates are spread; each date ordered takes
// `placed_date_work` from the budget before they are ordered (nothing when it cannot pay).
// Out of line: only masters with listed dates need it, and kept apart it leaves the expansion's
// loops to be compiled as one.
[[gnu::noinline]] std::optional<std::vector<ListedDate>> listed_dates_to_place(
    const VEvent& master, const Expansion& context, const Window& window, std::int64_t longest,
    const Overrides::Series& replacements, const Seen& seen, const std::vector<std::int64_t>& excluded_instants,
    const std::vector<cctz::civil_day>& excluded_days, WorkBudget& budget) {
  const std::vector<IcsTime>& dates = master.rdates;
  // Its memory, taken as it grows, is given back by expand() once the dates are placed.
  std::vector<ListedDate> order;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const std::int64_t s = unix_seconds(instant_of(dates[i], context.zone));
    if ((s < window.to_ceil && s >= window.from_floor - longest) || replacements.contains(s)) {
      if (!room_for(order, budget)) return std::nullopt;
      order.push_back({s, static_cast<std::uint32_t>(i)});
    }
  }
  if (!budget.take(static_cast<std::int64_t>(order.size()) * placed_date_work)) return std::nullopt;
  std::sort(order.begin(), order.end());
  // The dates kept move to the front, in place.
  std::size_t kept = 0;
  std::int64_t previous = 0;
  std::size_t x = 0;  // the first exclusion not before the current instant
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ListedDate date = order[k];
    if (k > 0 && date.s == previous) continue;  // a later date of an instant already judged
    previous = date.s;
    if (seen.contains(date.s)) continue;
    while (x < excluded_instants.size() && excluded_instants[x] < date.s) ++x;
    if (x < excluded_instants.size() && excluded_instants[x] == date.s) continue;
    if (!excluded_days.empty() && listed(excluded_days, dates[date.at].day())) continue;
    order[kept++] = date;
  }
  order.resize(kept);
  std::sort(order.begin(), order.end(), [](const ListedDate& a, const ListedDate& b) { return a.at < b.at; });
  return order;
}

// Expands one recurring master into `out`; stops once `out` holds `max_occurrences`. False when
// the expansion's budget ran out.
bool expand(const VEvent& master, const Expansion& context, const Window& window, Overrides& overrides,
            WorkBudget& budget, Seen& seen, std::vector<Occurrence>& out) {
  const IcsTime& start = *master.start;
  // The exclusions' instants and days, and the listed dates' order, are kept while the master is
  // expanded.
  struct GiveBack {
    WorkBudget& budget;
    std::size_t bytes;
    ~GiveBack() { budget.give_back(static_cast<std::int64_t>(bytes)); }
  } lists_memory{budget, master.exdates.size() * (sizeof(std::int64_t) + sizeof(cctz::civil_day))};
  if (!budget.take_kept(lists_memory.bytes)) {
    lists_memory.bytes = 0;
    return false;
  }
  // The listed dates were charged as they were read (read_times).
  std::vector<std::int64_t> excluded_instants;
  std::vector<cctz::civil_day> excluded_days;
  excluded_instants.reserve(master.exdates.size());
  for (const auto& x : master.exdates) {
    excluded_instants.push_back(unix_seconds(instant_of(x, context.zone)));
    if (x.is_date()) excluded_days.push_back(x.day());
  }
  std::sort(excluded_instants.begin(), excluded_instants.end());
  std::sort(excluded_days.begin(), excluded_days.end());
  excluded_days.erase(std::unique(excluded_days.begin(), excluded_days.end()), excluded_days.end());
  // The master's length is the same for every instance, but for the form of a start without end.
  const std::int64_t end_length = master.end ? length_of(master, context, start) : 0;
  const std::int64_t master_cost = occurrence_cost(master);
  const std::size_t master_memory = occurrence_memory(master);
  EventLink master_link(master);
  // The overrides of the master's UID, found once: each instance then looks up its instant only.
  Overrides::Series replacements = overrides.series(master.uid);
  seen.clear();
  // The occurrence of one instance that is neither a repeat nor excluded, if any.
  auto make = [&](const IcsTime& instance, std::int64_t s) {
    std::optional<Occurrence> o;
    std::int64_t cost = master_cost;
    std::size_t memory = master_memory;
    bool linked;
    if (auto replaced = replacements.take(s)) {
      const IcsTime& at = replaced->start ? *replaced->start : instance;
      o = occurrence_at(*replaced, context, window, at, unix_seconds(instant_of(at, context.zone)),
                        length_of(*replaced, context, at), instance);
      if (!o) return Next::Go;
      cost = occurrence_cost(*replaced);
      memory = occurrence_memory(*replaced);
      EventLink link(*replaced);
      linked = link.give(*o, budget, cost, memory);
    } else {
      o = occurrence_at(master, context, window, instance, s,
                        master.end ? end_length : length_of(master, context, instance), instance);
      if (!o) return Next::Go;
      linked = master_link.give(*o, budget, cost, memory);
    }
    if (!linked || !budget.take(cost) || !budget.take_kept(memory)) return Next::OutOfWork;
    out.push_back(std::move(*o));
    return out.size() < max_occurrences ? Next::Go : Next::Full;
  };
  // The occurrence of the start or a generated instance.
  auto place = [&](const IcsTime& instance, std::int64_t s) {
    if (!seen.insert(s)) return Next::Go;
    if (listed(excluded_instants, s) || listed(excluded_days, instance.day())) return Next::Go;
    return make(instance, s);
  };
  // The start, the generated instances, then the listed dates in text order.
  Next next = place(start, unix_seconds(instant_of(start, context.zone)));
  if (next == Next::Go && master.rrule) {
    if (auto rule = read_rule(*master.rrule, start)) {
      Work work{budget};
      next = generate(*rule, master, context, window, work, place);
    }
  }
  if (next != Next::Go || master.rdates.empty()) return next != Next::OutOfWork;
  // The longest any occurrence of the master can last (length_of).
  const std::int64_t longest = std::max<std::int64_t>(0, master.end        ? end_length
                                                         : master.duration ? seconds_of(*master.duration)
                                                                           : 86400);
  const std::int64_t before_order = budget.memory_left;
  const auto listed_dates = listed_dates_to_place(master, context, window, longest, replacements, seen,
                                                  excluded_instants, excluded_days, budget);
  lists_memory.bytes += static_cast<std::size_t>(before_order - budget.memory_left);
  if (!listed_dates) return false;
  for (std::size_t k = 0; next == Next::Go && k < listed_dates->size(); ++k)
    next = make(master.rdates[(*listed_dates)[k].at], (*listed_dates)[k].s);
  return next != Next::OutOfWork;
}

// The memory a list of occurrences holds: the list and each occurrence's texts and attendees.
std::size_t memory_of(const std::vector<Occurrence>& list) {
  std::size_t bytes = list.capacity() * sizeof(Occurrence);
  for (const Occurrence& o : list) {
    bytes += kept_text(o.id.capacity()) + kept_text(o.title.capacity()) + kept_text(o.description.capacity()) +
             kept_text(o.location.capacity()) + kept_text(o.link.capacity()) +
             o.attendees.capacity() * sizeof(EventAttendee);
    if (o.meeting_link) bytes += kept_text(o.meeting_link->capacity());
    if (o.time_zone) bytes += kept_text(o.time_zone->capacity());
    for (const EventAttendee& a : o.attendees)
      bytes += (a.name ? kept_text(a.name->capacity()) : 0) + (a.email ? kept_text(a.email->capacity()) : 0);
  }
  return bytes;
}

// The occurrences of the text's events, sorted and cut, into `out`; false when the budget cannot
// pay for what reading and expanding them does and keeps.
bool expand_all(std::string_view text, const Expansion& context, const Window& window, WorkBudget& budget,
                std::vector<Occurrence>& out) {
  // Overrides move out of the parsed list; the masters stay in it, in text order.
  auto parsed = parse(text, budget);
  if (!parsed) return false;
  std::vector<VEvent> events = std::move(*parsed);
  if (!budget.take(static_cast<std::int64_t>(events.size()) * event_work)) return false;
  std::vector<bool> is_master(events.size(), true);
  Overrides overrides;
  for (std::size_t i = 0; i < events.size(); ++i) {
    VEvent& event = events[i];
    if (!event.recurrence_id) continue;
    is_master[i] = false;
    std::int64_t key = unix_seconds(instant_of(*event.recurrence_id, context.zone));
    std::string uid = event.uid;
    // Its UID, and its entries in the overrides' two maps.
    if (!budget.take_kept(kept_text(uid.capacity()) + 2 * kHashEntry)) return false;
    overrides.put(std::move(uid), key, std::move(event));
  }

  Seen seen;
  std::unordered_set<std::string_view> master_uids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!is_master[i]) continue;
    const VEvent& master = events[i];
    if (!budget.take_kept(kHashEntry)) return false;
    master_uids.insert(master.uid);
    if (!master.start) continue;
    if (!master.rrule && master.rdates.empty()) {
      if (!add_one(master, context, window, *master.start, std::nullopt, budget, out)) return false;
      continue;
    }
    if (!expand(master, context, window, overrides, budget, seen, out)) return false;
  }

  for (auto& rest : overrides.take_rest()) {
    if (!rest.start || !master_uids.contains(rest.uid)) continue;
    if (!add_one(rest, context, window, *rest.start, rest.recurrence_id, budget, out)) return false;
  }

  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.title < b.title;
  });
  if (out.size() > max_occurrences) {
    out.resize(max_occurrences);
    out.shrink_to_fit();
  }
  return true;
}

}  // namespace

std::optional<Occurrence> occurrence_of(const VEvent& event, const Expansion& context, const IcsTime& start,
                                        const std::optional<IcsTime>& instance) {
  Window window(context);
  auto o = occurrence_at(event, context, window, start, unix_seconds(instant_of(start, context.zone)),
                         length_of(event, context, start), instance);
  if (o) o->meeting_link = meeting_link({o->link, o->location, o->description});
  return o;
}

std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to) {
  WorkBudget budget;
  return occurrences(text, default_zone, from, to, budget);
}

std::optional<std::vector<Occurrence>> occurrences(std::string_view text, const cctz::time_zone& default_zone,
                                                   domain::time::Instant from, domain::time::Instant to,
                                                   WorkBudget& budget) {
  std::int64_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (!budget.take_text(text.size()) || !budget.take(lines * line_work)) return std::nullopt;
  const Expansion context{default_zone, from, to};
  const Window window(context);
  // Everything this call keeps goes as it returns but the occurrences it returns: the memory taken
  // on the way is given back then, and the occurrences' own is taken again.
  struct GiveBack {
    WorkBudget& budget;
    const std::int64_t before = budget.memory_left;
    ~GiveBack() { budget.give_back(before - budget.memory_left); }
  };
  std::vector<Occurrence> out;
  {
    GiveBack kept_on_the_way{budget};
    if (!expand_all(text, context, window, budget, out)) return std::nullopt;
  }
  if (!budget.take_kept(memory_of(out))) return std::nullopt;
  return out;
}

}  // namespace domain::ical
