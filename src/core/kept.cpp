#include "core/kept.hpp"

#include <algorithm>

namespace kept {

namespace {

// The stamps kept before those that no value holds are first let go.
constexpr std::size_t kLeastPrune = 4096;
// What an entry costs besides its value and name: its record, its places in the lists of use.
constexpr std::size_t kEntryCost = 256;

}  // namespace

// ---- Basis ----

bool Basis::holds(domain::time::Instant now) const {
  if (refused_ || on_.empty()) return false;
  if (now < read_at_ || now - read_at_ > Memory::kHold || now >= until_) return false;
  for (const On& on : on_)
    if (on.stamp->changed.load(std::memory_order_acquire) > on.mark) return false;
  return true;
}

void Basis::add(const Basis& other) {
  for (const On& theirs : other.on_) {
    auto same = std::ranges::find(on_, theirs.stamp, &On::stamp);
    if (same == on_.end()) on_.push_back(theirs);
    else same->mark = std::min(same->mark, theirs.mark);
  }
  read_at_ = std::min(read_at_, other.read_at_);
  until_ = std::min(until_, other.until_);
  refused_ = refused_ || other.refused_;
}

void Basis::until(domain::time::Instant at) { until_ = std::min(until_, at); }

// ---- Reading ----

void Reading::read(const Key& key) {
  auto stamp = memory_->stamp_of(key);
  if (std::ranges::find(basis_.on_, stamp, &Basis::On::stamp) == basis_.on_.end())
    basis_.on_.push_back({std::move(stamp), mark_});
}

// ---- Memory ----

Memory::Memory(std::shared_ptr<const base::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<const base::SystemClock>()), prune_at_(kLeastPrune) {}

Reading Memory::reading(std::span<const Key> keys) {
  // The stamps first, then the mark: a stamp made now is dated before it, and any change of its
  // key from then on moves it.
  std::vector<std::shared_ptr<const Stamp>> stamps;
  stamps.reserve(keys.size());
  {
    std::lock_guard lock(stamps_mutex_);
    for (const Key& key : keys) stamps.push_back(stamp_locked(key));
  }
  Reading out(*this, count());
  out.basis_.read_at_ = now();
  out.basis_.on_.push_back({everything_, out.mark_});
  for (auto& stamp : stamps)
    if (std::ranges::find(out.basis_.on_, stamp, &Basis::On::stamp) == out.basis_.on_.end())
      out.basis_.on_.push_back({std::move(stamp), out.mark_});
  return out;
}

std::shared_ptr<const Stamp> Memory::stamp_of(const Key& key) {
  std::lock_guard lock(stamps_mutex_);
  return stamp_locked(key);
}

std::shared_ptr<const Stamp> Memory::stamp_locked(const Key& key) {
  if (key == Key::every_row()) return any_change_;
  if (auto it = stamps_.find(key.text()); it != stamps_.end()) return it->second;
  if (stamps_.size() >= prune_at_) {
    // The stamps that no value and no read under way holds: what they knew is kept as one date,
    // the latest of their changes, which a stamp made again for one of their keys starts from.
    for (auto it = stamps_.begin(); it != stamps_.end();) {
      if (it->second.use_count() > 1) {
        ++it;
        continue;
      }
      untracked_ = std::max(untracked_, it->second->changed.load(std::memory_order_relaxed));
      it = stamps_.erase(it);
    }
    prune_at_ = std::max(kLeastPrune, 2 * stamps_.size());
  }
  auto stamp = std::make_shared<Stamp>();
  stamp->changed.store(untracked_, std::memory_order_release);
  return stamps_.emplace(key.text(), std::move(stamp)).first->second;
}

void Memory::change_locked(const std::vector<Key>* keys) {
  const std::uint64_t at = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  any_change_->changed.store(at, std::memory_order_release);
  if (!keys) {
    everything_->changed.store(at, std::memory_order_release);
    return;
  }
  for (const Key& key : *keys) {
    if (key == Key::every_row()) continue;
    if (auto it = stamps_.find(key.text()); it != stamps_.end())
      it->second->changed.store(at, std::memory_order_release);
    else untracked_ = at;
  }
}

void Memory::committed(const std::vector<Key>* keys) {
  std::lock_guard lock(stamps_mutex_);
  change_locked(keys);
}

void Memory::changed(const Key& key) {
  const std::vector<Key> keys{key};
  std::lock_guard lock(stamps_mutex_);
  change_locked(&keys);
}

void Memory::changed_everything() {
  std::lock_guard lock(stamps_mutex_);
  change_locked(nullptr);
}

std::shared_ptr<const void> Memory::find_any(std::string_view name, const std::type_info& type, Basis* on) {
  const domain::time::Instant at = now();
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  if (*entry.type != type) return nullptr;
  if (!entry.basis.holds(at)) {
    drop_locked(it);
    return nullptr;
  }
  used_.splice(used_.end(), used_, entry.in_all);
  entry.owner->used.splice(entry.owner->used.end(), entry.owner->used, entry.in_owner);
  if (on) on->add(entry.basis);
  return entry.value;
}

void Memory::keep_any(std::string name, std::string_view owner, Basis basis, std::shared_ptr<const void> value,
                      const std::type_info& type, std::size_t cost) {
  if (!basis.holds(now())) return;
  cost += name.size() + kEntryCost + basis.on_.size() * sizeof(Basis::On);
  if (cost > kPerOwner) return;
  std::lock_guard lock(entries_mutex_);
  if (auto it = entries_.find(name); it != entries_.end()) drop_locked(it);
  auto [in_owners, made] = owners_.try_emplace(std::string(owner));
  Owner& whose = in_owners->second;
  if (made) whose.id = owner;
  auto [it, _] = entries_.emplace(std::move(name), Entry{});
  Entry& entry = it->second;
  entry.name = &it->first;
  entry.value = std::move(value);
  entry.type = &type;
  entry.basis = std::move(basis);
  entry.cost = cost;
  entry.owner = &whose;
  entry.in_all = used_.insert(used_.end(), &entry);
  entry.in_owner = whose.used.insert(whose.used.end(), &entry);
  whose.cost += cost;
  cost_ += cost;
  // The least recently used go first: the owner's own past its share, then anyone's past the
  // whole. Neither reaches the new entry, which fits in either alone.
  while (whose.cost > kPerOwner) drop_locked(entries_.find(*whose.used.front()->name));
  while (cost_ > kInAll) drop_locked(entries_.find(*used_.front()->name));
}

void Memory::drop_locked(Entries::iterator it) {
  Entry& entry = it->second;
  Owner& whose = *entry.owner;
  used_.erase(entry.in_all);
  whose.used.erase(entry.in_owner);
  whose.cost -= entry.cost;
  cost_ -= entry.cost;
  entries_.erase(it);
  if (whose.used.empty()) owners_.erase(owners_.find(whose.id));
}

std::size_t Memory::cost() const {
  std::lock_guard lock(entries_mutex_);
  return cost_;
}

std::size_t Memory::cost_of(std::string_view owner) const {
  std::lock_guard lock(entries_mutex_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.cost;
}

}  // namespace kept
