#include "core/limiter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/crypto.hpp"

using core::Limiter;
using core::Pace;

namespace {

using domain::time::Instant;

// A key as a table keeps it: the first 16 bytes of the SHA-256 of its text.
using Digest = std::array<std::uint8_t, 16>;

Digest digest_of(std::string_view key) {
  const auto full = crypto::sha256(crypto::bytes_of(key));
  Digest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

// The digest's own bytes are as evenly spread as a hash can be.
std::size_t hash_of(const Digest& d) {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

// A window that began this long ago is only memory: it is over for every caller.
constexpr std::int64_t kForgetAgeSecs = 3600;

// Whole seconds from `start` to `now`, truncated toward zero (negative when the clock went back).
std::int64_t seconds_since(Instant start, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
}

// The lists of windows that still have calls left, by the calls counted: 1, 2, … and the last
// one for every count from kCountLists - 1 on. List 0 stands for none.
constexpr std::uint32_t kCountLists = 32;

constexpr std::uint32_t kNone = UINT32_MAX;

// The two ends of a list of slots, and a slot's place in one.
struct Ends {
  std::uint32_t first = kNone;
  std::uint32_t last = kNone;
};
struct Links {
  std::uint32_t prev = kNone;
  std::uint32_t next = kNone;
};

}  // namespace

// The windows of one kind of key, in an array of slots that never grows past kMaxKeysPerKind:
// found by digest through an open-addressing index of slot numbers, and linked in two orders (by
// window start, and by count among those with calls left) so that no call walks them.
class Limiter::Table {
 public:
  explicit Table(WhenFull when_full) : when_full_(when_full) {}

  // Counts a call of the key; false when it is refused.
  bool count(const Digest& key, std::uint32_t limit, std::int64_t window_secs, Instant now) {
    std::uint32_t i = find(key);
    if (i == kNone) {
      if (held_ >= kMaxKeysPerKind && !make_room(now)) return false;
      i = add(key, now, window_secs);
    }
    Slot& s = slots_[i];
    if (seconds_since(s.start, now) < window_secs) {
      if (s.count < UINT32_MAX) ++s.count;
    } else {
      s.start = now;
      s.window_secs = window_secs;
      s.count = 1;
      unlink<&Slot::by_start>(by_start_, i);  // now the newest window
      push_back<&Slot::by_start>(by_start_, i);
    }
    file_by_count(i, limit);
    return s.count <= limit;
  }

  // Lets go of the windows that began an hour or more ago, once more than kForgetFrom are held.
  void forget_old(Instant now) {
    if (held_ <= kForgetFrom) return;
    while (by_start_.first != kNone && seconds_since(slots_[by_start_.first].start, now) >= kForgetAgeSecs)
      remove(by_start_.first);
  }

  // True when the key's window is not over and has counted `limit` calls or more.
  bool refuses(const Digest& key, std::uint32_t limit, std::int64_t window_secs, Instant now) const {
    const std::uint32_t i = find(key);
    if (i == kNone) return false;
    const Slot& s = slots_[i];
    return seconds_since(s.start, now) < window_secs && s.count >= limit;
  }

  std::size_t size() const { return held_; }

 private:
  struct Slot {
    Digest key{};
    Instant start;
    std::int64_t window_secs = 0;  // as the call that began the window gave it
    std::uint32_t count = 0;
    std::uint32_t list = 0;  // the count list the slot is in; 0 once no call is left
    Links by_start;          // a free slot's `next` is the next free one
    Links by_count;
  };

  template <Links Slot::*L>
  void unlink(Ends& ends, std::uint32_t i) {
    Links& l = slots_[i].*L;
    (l.prev == kNone ? ends.first : (slots_[l.prev].*L).next) = l.next;
    (l.next == kNone ? ends.last : (slots_[l.next].*L).prev) = l.prev;
    l = Links{};
  }

  template <Links Slot::*L>
  void push_back(Ends& ends, std::uint32_t i) {
    Links& l = slots_[i].*L;
    l.prev = ends.last;
    l.next = kNone;
    (ends.last == kNone ? ends.first : (slots_[ends.last].*L).next) = i;
    ends.last = i;
  }

  // Files the slot under its count while it has calls left in its window.
  void file_by_count(std::uint32_t i, std::uint32_t limit) {
    Slot& s = slots_[i];
    if (s.list != 0) unlink<&Slot::by_count>(open_[s.list], i);
    s.list = s.count < limit ? std::min(s.count, kCountLists - 1) : 0;
    if (s.list != 0) push_back<&Slot::by_count>(open_[s.list], i);
  }

  // Lets one window go for a new key; false when the kind keeps every window still under way
  // (every one, or every one that refuses calls). Every key of a kind comes with the same
  // window, so when the oldest one is not over, none is, and it is the one nearest its end.
  bool make_room(Instant now) {
    const std::uint32_t oldest = by_start_.first;
    if (oldest == kNone) return false;
    if (seconds_since(slots_[oldest].start, now) >= slots_[oldest].window_secs) {
      remove(oldest);
      return true;
    }
    if (when_full_ == WhenFull::KeepEveryWindow) return false;
    for (std::uint32_t c = 1; c < kCountLists; ++c) {
      if (open_[c].first != kNone) {
        remove(open_[c].first);
        return true;
      }
    }
    if (when_full_ == WhenFull::LetGoOfTheNearestEnd) {
      remove(oldest);
      return true;
    }
    return false;
  }

  std::uint32_t add(const Digest& key, Instant now, std::int64_t window_secs) {
    std::uint32_t i = free_;
    if (i == kNone) {
      // Grown in steps, the last one to the cap exactly.
      if (slots_.size() == slots_.capacity())
        slots_.reserve(std::min(kMaxKeysPerKind, std::max<std::size_t>(64, 2 * slots_.capacity())));
      i = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      free_ = slots_[i].by_start.next;
      slots_[i] = Slot{};
    }
    Slot& s = slots_[i];
    s.key = key;
    s.start = now;
    s.window_secs = window_secs;
    push_back<&Slot::by_start>(by_start_, i);
    index_insert(i);
    return i;
  }

  void remove(std::uint32_t i) {
    Slot& s = slots_[i];
    unlink<&Slot::by_start>(by_start_, i);
    if (s.list != 0) unlink<&Slot::by_count>(open_[s.list], i);
    s.list = 0;
    index_erase(i);
    s.by_start.next = free_;
    free_ = i;
  }

  // The index: slot numbers at the place their digest hashes to, or the first free place after
  // it (linear probing); never more than half full, so that every probe ends at a free place.

  std::size_t home(const Digest& key) const { return hash_of(key) & (index_.size() - 1); }
  std::size_t after(std::size_t place) const { return (place + 1) & (index_.size() - 1); }

  std::uint32_t find(const Digest& key) const {
    if (index_.empty()) return kNone;
    for (std::size_t p = home(key);; p = after(p)) {
      const std::uint32_t i = index_[p];
      if (i == kNone || slots_[i].key == key) return i;
    }
  }

  void place(std::uint32_t i) {
    std::size_t p = home(slots_[i].key);
    while (index_[p] != kNone) p = after(p);
    index_[p] = i;
  }

  void index_insert(std::uint32_t i) {
    if (2 * (held_ + 1) > index_.size()) {
      std::vector<std::uint32_t> old(std::max<std::size_t>(64, 2 * index_.size()), kNone);
      old.swap(index_);
      for (std::uint32_t j : old)
        if (j != kNone) place(j);
    }
    place(i);
    ++held_;
  }

  // Empties the slot's place and moves back, into each hole, the next slot of the run that may
  // stand there (one whose home is not between the hole and its place), so finds still reach it.
  void index_erase(std::uint32_t i) {
    std::size_t hole = home(slots_[i].key);
    while (index_[hole] != i) hole = after(hole);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t p = after(hole); index_[p] != kNone; p = after(p)) {
      const std::size_t h = home(slots_[index_[p]].key);
      if (((p - h) & mask) >= ((p - hole) & mask)) {
        index_[hole] = index_[p];
        hole = p;
      }
    }
    index_[hole] = kNone;
    --held_;
  }

  const WhenFull when_full_;
  std::vector<Slot> slots_;
  std::uint32_t free_ = kNone;  // the slots let go, taken again first
  std::vector<std::uint32_t> index_;
  std::size_t held_ = 0;
  Ends by_start_;                         // every window, the oldest start first
  std::array<Ends, kCountLists> open_{};  // by count, the first to reach it first
};

Limiter::Limiter() { tables_.emplace_back(std::string(), std::make_unique<Table>(WhenFull::KeepRefusing)); }

Limiter::~Limiter() = default;

Limiter::Table& Limiter::table_of(std::string_view key) {
  const std::size_t colon = key.find(':');
  const std::string_view kind = colon == std::string_view::npos ? std::string_view() : key.substr(0, colon + 1);
  for (auto& [name, table] : tables_)
    if (name == kind) return *table;
  // The kinds with a rule of their own always get a table: the shared one keeps its windows.
  const WhenFull rule = when_full(kind);
  if (kind.empty() || (tables_.size() > kMaxKinds && rule == WhenFull::KeepRefusing)) return *tables_.front().second;
  return *tables_.emplace_back(std::string(kind), std::make_unique<Table>(rule)).second;
}

const Limiter::Table* Limiter::held_table_of(std::string_view key) const {
  const std::size_t colon = key.find(':');
  const std::string_view kind = colon == std::string_view::npos ? std::string_view() : key.substr(0, colon + 1);
  for (const auto& [name, table] : tables_)
    if (name == kind) return table.get();
  return nullptr;
}

base::Result<void> Limiter::check(std::string_view key, std::uint32_t limit, std::int64_t window_secs, Instant now) {
  const Digest digest = digest_of(key);
  std::lock_guard lock(mutex_);
  for (auto& [name, table] : tables_) table->forget_old(now);
  if (!table_of(key).count(digest, limit, window_secs, now))
    return std::unexpected(base::AppError::too_many_requests());
  return {};
}

bool Limiter::refuses(std::string_view key, std::uint32_t limit, std::int64_t window_secs, Instant now) const {
  const Digest digest = digest_of(key);
  std::lock_guard lock(mutex_);
  // A kind without a table of its own is counted in the shared one.
  const Table* table = held_table_of(key);
  if (!table) table = tables_.front().second.get();
  return table->refuses(digest, limit, window_secs, now);
}

std::size_t Limiter::size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [name, table] : tables_) n += table->size();
  return n;
}

Pace::Pace(std::size_t room, std::chrono::seconds window, std::size_t burst)
    : interval_(std::chrono::duration_cast<Clock::duration>(window) / static_cast<Clock::rep>(room - burst)),
      tolerance_(interval_ * static_cast<Clock::rep>(burst - 1)) {}

// The generic cell rate algorithm: a call may go once it is no more than the tolerance (the
// burst less one, in intervals) ahead of the instant it is due, and each call that goes moves
// that instant one interval on. So any span of time holds at most the burst and one call per
// interval of it.
Pace::Clock::time_point Pace::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Clock::time_point due = due_ ? std::max(*due_, now) : now;
  const Clock::time_point go = std::max(now, due - tolerance_);
  due_ = std::max(due, go) + interval_;
  return go;
}
