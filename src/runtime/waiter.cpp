/*
 * Opening sets the flag and empties the queue in one locked step, so a waiter either finds the
 * gate open or is among those woken.
 */
#include "runtime/waiter.hpp"

#include <algorithm>
#include <chrono>

namespace fiber {

void Gate::open() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    wakes = waiting_.take_all();
  }
  for (const Wake& w : wakes) w();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

Admission<Waiter> Gate::admission_locked() {
  // Looks at the flag again under the mutex: a gate opened since the caller's unlocked is_open()
  // would otherwise be missed.
  return open_ ? Admission<Waiter>::no_wait() : Admission<Waiter>::join(waiting_);
}

bool Gate::wait() {
  if (is_open()) return true;
  Waiter waiter;
  const Woken how = wait_queued(mutex_, waiter, "", WaitEnds{}, [this] { return admission_locked(); });
  return how != Woken::Cancelled || is_open();
}

Woken Gate::wait_until(Deadline until) {
  if (is_open()) return Woken::Woke;
  std::optional<std::chrono::milliseconds> limit;
  // Rounded up, so 0.4 ms left waits 1 ms rather than ending early; a deadline already past gives
  // 0, not a negative limit.
  if (until)
    limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
  Waiter waiter;
  const Woken how = wait_queued(mutex_, waiter, "", WaitEnds{.limit = limit}, [this] { return admission_locked(); });
  // A gate that opened just as the limit passed or the cancel came still counts as Woke.
  return how != Woken::Woke && is_open() ? Woken::Woke : how;
}

}  // namespace fiber
