/*
 * Holds in memory what calendar reads gave and decides, by counters rather than clocks, whether a
 * read that ends late may still leave anything behind. A caller takes `mark` before asking a
 * source and hands it to `keep`; each forget raises the same counter, so a result begun before it
 * is turned away. Two further tables share the one mutex: the reads under way, which let callers
 * wait for a running read, and the state last noted of each connection, ordered by `begin_read`.
 */
#include "calendars/cache.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace calendars {

namespace {

// A cached read serves while its age in whole seconds is at most this.
constexpr std::chrono::seconds kCacheFresh{119};
// Past this many entries the cache is emptied before the next one goes in.
constexpr std::size_t kCacheEntries = 300;
// Past this many connections remembered as forgotten, they are let go and every read that
// started before is refused instead.
constexpr std::size_t kForgottenConnections = 1000;

// The connection id of a cache key: the text before its first "|".
std::string_view connection_of(std::string_view key) { return key.substr(0, key.find('|')); }

}  // namespace

std::optional<EventCache::Entry> EventCache::entry_of(domain::time::Instant now,
                                                      const providers::calendar::FetchOutcome& outcome) {
  // A failed outcome must give a problem here: the entry made when there is no value dereferences
  // it unchecked.
  const providers::calendar::FetchProblem* problem = providers::calendar::problem_of(outcome);
  if (problem && !problem->refused_for_work()) return std::nullopt;
  // A refusal for work alone, or calendars refused for their work beside others that gave events:
  // kept with those events.
  if (!outcome) return Entry{now, {}, {}, *problem};
  return Entry{now, outcome->events, outcome->source_titles, outcome->problem};
}

std::optional<providers::calendar::FetchOutcome> EventCache::fresh(const std::string& key,
                                                                   domain::time::Instant now) const {
  std::lock_guard lock(mutex_);
  // The age is cut to whole seconds, so 119.9 seconds counts as 119 and still serves, while 120
  // does not.
  auto it = entries_.find(key);
  if (it == entries_.end() ||
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched_at) > kCacheFresh)
    return std::nullopt;
  const Entry& entry = it->second;
  // A refusal goes back as an error only when no events stand beside it; with events, the caller
  // gets both.
  if (entry.refusal && entry.events.empty()) return std::unexpected(*entry.refusal);
  return providers::calendar::ConnectionEvents{entry.events, entry.source_titles, entry.refusal};
}

EventCache::Mark EventCache::mark() const {
  std::lock_guard lock(mutex_);
  return forgets_;
}

// The comparisons are strict because a mark equal to a forget's value was taken after it. With
// `forgets_` at 5, a read takes 5; a forget then makes 6 and refuses it, while a read begun next
// takes 6 and passes.
bool EventCache::unforgotten_locked(std::string_view key, Mark read_from) const {
  if (all_forgotten_ > read_from) return false;
  if (key.find("|device|") != std::string_view::npos && devices_forgotten_ > read_from) return false;
  if (auto it = forgotten_.find(connection_of(key)); it != forgotten_.end() && it->second > read_from) return false;
  return true;
}

bool EventCache::unforgotten(std::string_view key, Mark read_from) const {
  std::lock_guard lock(mutex_);
  return unforgotten_locked(key, read_from);
}

bool EventCache::keep(std::string key, Entry entry, Mark read_from) {
  std::lock_guard lock(mutex_);
  // Checked in the same hold as the insertion, so no forget can slip between them and leave an old
  // result in the cache.
  if (!unforgotten_locked(key, read_from)) return false;
  if (entries_.size() > kCacheEntries) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
  return true;
}

EventCache::Mark EventCache::forget_mark() {
  if (forgotten_.size() >= kForgottenConnections) {
    forgotten_.clear();
    // Dropping the remembered connections would let their old reads back in, so everything is
    // marked as forgotten at the value about to be returned. From 1200, both become 1201: marks up
    // to 1200 are refused.
    all_forgotten_ = forgets_ + 1;
  }
  return ++forgets_;
}

void EventCache::forget_connection(std::string_view id) {
  // The "|" ends the id, so forgetting "a1" leaves the keys of "a12" alone. The map is ordered, so
  // the matching keys stand together from `lower_bound` on.
  const std::string prefix = std::string(id) + "|";
  std::lock_guard lock(mutex_);
  const Mark now = forget_mark();
  forgotten_.insert_or_assign(std::string(id), now);
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.starts_with(prefix)) it = entries_.erase(it);
}

void EventCache::forget_devices() {
  std::lock_guard lock(mutex_);
  devices_forgotten_ = forget_mark();
  std::erase_if(entries_, [](const auto& entry) { return entry.first.find("|device|") != std::string::npos; });
}

void EventCache::clear() {
  std::lock_guard lock(mutex_);
  all_forgotten_ = forget_mark();
  entries_.clear();
  forgotten_.clear();
}

EventCache::Claim EventCache::claim_read(std::string_view owner_id, std::string_view window) {
  std::lock_guard lock(mutex_);
  auto it = reading_.find(owner_id);
  if (it == reading_.end()) it = reading_.emplace(std::string(owner_id), std::vector<Reading>()).first;
  std::vector<Reading>& under_way = it->second;
  for (const Reading& r : under_way)
    if (r.window == window) return Claim{r.read, false};
  // This read is for another window, so its outcomes don't answer the caller. New reads go at the
  // back and removals keep the order, which leaves the oldest in front.
  if (under_way.size() >= kReadsPerOwner) return Claim{under_way.front().read, false};
  auto read = std::make_shared<Read>();
  under_way.push_back(Reading{std::string(window), read});
  return Claim{std::move(read), true};
}

void EventCache::end_read(std::string_view owner_id, const std::shared_ptr<Read>& read) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = reading_.find(owner_id); it != reading_.end()) {
      std::erase_if(it->second, [&](const Reading& r) { return r.read == read; });
      if (it->second.empty()) reading_.erase(it);
    }
  }
  // Opened after the lock is released and the read is off the table, so a waiter that claims again
  // at once doesn't find the finished read.
  read->done.open();
}

EventCache::Order EventCache::begin_read() {
  std::lock_guard lock(mutex_);
  return ++reads_;
}

std::optional<ConnectionState> EventCache::note(std::string_view id, Order order, ConnectionState& state, bool reached,
                                                const ConnectionState& listed, const Changes& changes) {
  std::lock_guard lock(mutex_);
  if (order < noted_floor_) return std::nullopt;
  auto it = noted_.find(id);
  if (it != noted_.end() && it->second.order > order) return std::nullopt;
  if (it == noted_.end()) {
    room_for_noted();
    // Making room may have raised the floor past this read: if the connection let go had order 40,
    // the floor is now 41 and a read of order 30 is too old.
    if (order < noted_floor_) return std::nullopt;
    it = noted_.emplace(std::string(id), Noted{order, listed}).first;
  }
  const ConnectionState shown = it->second.state;
  if (!reached) state.synced_at = shown.synced_at;
  // The order moves on even when the state stays, so earlier reads are still shut out. `changes`
  // runs with the lock held and must not call back into this cache.
  it->second.order = order;
  if (changes(shown, state)) it->second.state = state;
  return shown;
}

void EventCache::changed(std::string_view id, ConnectionState state) {
  std::lock_guard lock(mutex_);
  const Order order = ++reads_;
  if (!noted_.contains(id)) room_for_noted();
  noted_.insert_or_assign(std::string(id), Noted{order, std::move(state)});
}

void EventCache::room_for_noted() {
  if (noted_.size() < kForgottenConnections) return;
  // The connection noted longest ago goes; every read begun before its note counts as older than
  // what any row shows from then on.
  auto oldest = std::ranges::min_element(noted_, {}, [](const auto& entry) { return entry.second.order; });
  noted_floor_ = std::max(noted_floor_, oldest->second.order + 1);
  noted_.erase(oldest);
}

bool EventCache::newest(std::string_view id, Order order) const {
  std::lock_guard lock(mutex_);
  if (order < noted_floor_) return false;
  auto it = noted_.find(id);
  return it == noted_.end() || it->second.order <= order;
}

std::vector<std::string> EventCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

std::size_t EventCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace calendars
