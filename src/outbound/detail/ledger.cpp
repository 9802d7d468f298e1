/*
 * Decides for each arriving piece of an answer whether it is charged at once or its transfer must
 * pause. All counters change under one mutex, and any call that may free room gathers the
 * transfers it can now let go on, then posts their resumption after unlocking. Bytes are charged
 * when granted, before they are delivered again, and pass from the transfer to a hold when it
 * ends.
 */
#include "outbound/detail/ledger.hpp"

#include "outbound/detail/transfer_group.hpp"

namespace outbound {

bool Pending::take(std::size_t n) {
  if (engine->group->ledger->take(*this, n)) return true;
  engine->pause(this);
  return false;
}

// The oldest transfer of an owner is exempt from her share only, not from the room's limit. With a
// share of 100, an owner holding 90 is refused 20 more unless the asking transfer is at the front
// of her list.
bool Ledger::fits_locked(const Pending& p, std::size_t n) const {
  if (large_used_ + n > large_room_) return false;
  auto it = owners_.find(p.owner);
  if (it == owners_.end() || it->second.large + n <= share_) return true;
  return !it->second.transfers.empty() && it->second.transfers.front() == p.id;
}

void Ledger::charge_locked(Pending& p, std::size_t n) {
  large_used_ += n;
  bytes_ += n;
  p.large += n;
  owners_[p.owner].large += n;
}

void Ledger::grant_locked(Pending& p) {
  // Must come before the charge: `p.large` still has the value that was added when it asked.
  asking_large_ -= p.large;
  charge_locked(p, p.ask);
  p.granted += p.ask;
  p.ask = 0;
  p.asking = false;
}

bool Ledger::take(Pending& p, std::size_t n) {
  std::vector<Resume> grants;
  bool goes_on = false;
  {
    std::lock_guard lock(mutex_);
    // Bytes granted while it asked come again now: they are charged already.
    const std::size_t ahead = std::min(n, p.granted);
    p.granted -= ahead;
    n -= ahead;
    if (n == 0) return true;
    // A piece is never split between rooms: at 250 KiB small, a 16 KiB piece goes wholly to the
    // large room, and so do all later ones.
    if (!p.in_large && p.small + n <= kSmallAnswer && small_used_ + n <= small_room_) {
      small_used_ += n;
      bytes_ += n;
      p.small += n;
      return true;
    }
    if (!p.in_large) {
      p.in_large = true;
      owners_[p.owner].transfers.push_back(p.id);
    }
    if (p.beyond || fits_locked(p, n)) {
      charge_locked(p, n);
      return true;
    }
    p.asking = true;
    p.ask = n;
    asking_.emplace(p.id, &p);
    asking_large_ += p.large;
    grants = grants_locked();
    goes_on = !p.asking;
    if (goes_on) {  // granted at once, beyond the room
      // This transfer is running now, so it needs no resume, and its bytes are used up here rather
      // than on a second delivery.
      std::erase_if(grants, [&](const Resume& r) { return r.id == p.id; });
      p.granted -= n;
    }
  }
  resume(std::move(grants));
  return goes_on;
}

std::vector<Ledger::Resume> Ledger::grants_locked() {
  std::vector<Resume> out;
  auto granted = [&](Pending& p) {
    grant_locked(p);
    if (p.engine) out.push_back(Resume{p.engine->shared_from_this(), p.id});
  };
  // One pass is enough, as each grant only uses up room: a transfer skipped earlier cannot fit
  // later in the loop.
  for (auto it = asking_.begin(); it != asking_.end();) {
    Pending& p = *it->second;
    if (!p.beyond && !fits_locked(p, p.ask)) {
      ++it;
      continue;
    }
    it = asking_.erase(it);
    granted(p);
  }
  // Every byte of the room held by transfers that wait for more: the oldest goes on beyond it.
  if (!asking_.empty() && !beyond_ && large_used_ == asking_large_) {
    Pending& p = *asking_.begin()->second;
    asking_.erase(asking_.begin());
    beyond_ = p.id;
    p.beyond = true;
    granted(p);
  }
  return out;
}

void Ledger::resume(std::vector<Resume> grants) {
  for (Resume& r : grants) {
    // The raw pointer is read first because the capture empties `r.engine`; the captured one keeps
    // the engine alive until the task runs on its thread.
    TransferEngine* engine = r.engine.get();
    engine->watch->post([engine = std::move(r.engine), id = r.id] { engine->resume(id); });
  }
}

std::shared_ptr<const void> Ledger::end(Pending& p) {
  std::vector<Resume> grants;
  auto hold = std::make_shared<Hold>();
  {
    std::lock_guard lock(mutex_);
    if (p.asking) {
      asking_.erase(p.id);
      asking_large_ -= p.large;
      p.asking = false;
      p.ask = 0;
    }
    // Room granted for bytes that never came back is given back now; the bytes stay held.
    if (p.granted > 0) {
      large_used_ -= p.granted;
      bytes_ -= p.granted;
      owners_[p.owner].large -= p.granted;
      p.large -= p.granted;
      p.granted = 0;
    }
    if (p.in_large) {
      auto it = owners_.find(p.owner);
      std::erase(it->second.transfers, p.id);
      // While answers still hold large bytes, the entry stays, so that `give_back` finds it.
      if (it->second.transfers.empty() && it->second.large == 0) owners_.erase(it);
      p.in_large = false;
    }
    hold->ledger = shared_from_this();
    hold->owner = p.owner;
    hold->id = p.id;
    hold->small = p.small;
    hold->large = p.large;
    p.small = 0;
    p.large = 0;
    // Even with no bytes returned, leaving can make the owner's next transfer her oldest and so
    // let it fit.
    grants = grants_locked();
  }
  resume(std::move(grants));
  return hold;
}

void Ledger::give_back(const Hold& hold) {
  std::vector<Resume> grants;
  {
    std::lock_guard lock(mutex_);
    small_used_ -= hold.small;
    large_used_ -= hold.large;
    bytes_ -= hold.small + hold.large;
    if (hold.large > 0) {
      auto it = owners_.find(hold.owner);
      it->second.large -= hold.large;
      if (it->second.transfers.empty() && it->second.large == 0) owners_.erase(it);
    }
    if (beyond_ == hold.id) beyond_.reset();
    grants = grants_locked();
  }
  resume(std::move(grants));
}

// An address as a pin writes it: an IPv6 one in brackets.

}  // namespace outbound
