// The bodies of the templates of runtime/waiter.hpp, whose contracts (and the lock rule every
// one of them keeps) are there: that header includes this one at its end, and nothing else does.
#pragma once

#include <cassert>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/turns.hpp"
#include "runtime/fiber.hpp"

namespace fiber {

// ---- Waiter ----

template <class Item>
bool Waiter::enqueue(WaitQueue<Item>& queue, std::string_view key, Wake wake) {
  assert(!enqueue_called_);
  enqueue_called_ = true;
  if (withdrawn_) return false;
  wake_.emplace(std::move(wake));
  queue.turns_.push(key, *this);
  return true;
}

// ---- WaitQueue ----

template <class Item>
std::optional<typename WaitQueue<Item>::Taken> WaitQueue<Item>::take() {
  Waiter* w = turns_.take();
  if (!w) return std::nullopt;
  return Taken{static_cast<Item&>(*w), w->taken_out()};
}

template <class Item>
typename WaitQueue<Item>::Taken WaitQueue<Item>::take(Item& item) {
  assert(item.queued());
  base::Turns<Waiter, &Waiter::place_>::erase(item);
  return Taken{item, item.taken_out()};
}

template <class Item>
Item* WaitQueue<Item>::next() {
  Waiter* w = turns_.next();
  return w ? static_cast<Item*>(w) : nullptr;
}

template <class Item>
std::vector<Wake> WaitQueue<Item>::take_all() {
  std::vector<Wake> wakes;
  for (Waiter* w : turns_.items()) {
    base::Turns<Waiter, &Waiter::place_>::erase(*w);
    wakes.push_back(w->taken_out());
  }
  return wakes;
}

template <class Item>
template <class Pred>
std::vector<Wake> WaitQueue<Item>::withdraw_if(Pred pred) {
  std::vector<Wake> wakes;
  for (Waiter* w : turns_.items())
    if (pred(static_cast<const Item&>(*w)))
      if (std::optional<Wake> wake = w->withdraw()) wakes.push_back(std::move(*wake));
  return wakes;
}

template <class Item>
std::vector<Wake> WaitQueue<Item>::withdraw_all() {
  return withdraw_if([](const Item&) { return true; });
}

template <class Item>
void WaitQueue<Item>::hold(std::string_view key) {
  turns_.hold(key);
}

template <class Item>
void WaitQueue<Item>::release(std::string_view key) {
  turns_.release(key);
}

template <class Item>
void WaitQueue<Item>::move(std::string_view key, WaitQueue& to) {
  turns_.move(key, to.turns_);
}

template <class Item>
std::size_t WaitQueue<Item>::size() const {
  return turns_.size();
}

template <class Item>
bool WaitQueue<Item>::empty() const {
  return turns_.empty();
}

template <class Item>
std::size_t WaitQueue<Item>::count(std::string_view key) const {
  return turns_.count(key);
}

template <class Item>
std::size_t WaitQueue<Item>::keys_in_turn() const {
  return turns_.keys_in_turn();
}

// ---- Admission ----

template <class Item>
Admission<Item> Admission<Item>::join(WaitQueue<Item>& queue) {
  return Admission(&queue);
}

template <class Item>
Admission<Item> Admission<Item>::no_wait() {
  return Admission(nullptr);
}

template <class Item>
Admission<Item> Admission<Item>::refused() {
  return Admission(nullptr);
}

template <class Item>
WaitQueue<Item>* Admission<Item>::queue() const {
  return queue_;
}

template <class Item>
Admission<Item>::Admission(WaitQueue<Item>* queue) : queue_(queue) {}

// ---- wait_queued ----

template <class Item, class Admit, class Joined, class Left>
Woken wait_queued(std::mutex& mutex, Item& item, std::string_view key, WaitEnds ends, Admit admit, Joined joined,
                  Left left) {
  static_assert(std::is_nothrow_invocable_v<Left&>, "`left` runs within a cancel, which nothing may stop part way");
  // Withdraws the item for its caller. Requires: the mutex is held.
  auto withdraw = [&item, &left]() noexcept {
    std::optional<Wake> wake = item.withdraw();  // none when not queued (yet, or any more)
    if (wake) left();
    return wake;
  };
  auto start = [&mutex, &item, key, admit = std::move(admit), joined = std::move(joined),
                &withdraw](Wake wake) mutable {
    {
      std::lock_guard lock(mutex);
      const Admission<Item> admission = admit();
      WaitQueue<Item>* queue = admission.queue();
      if (queue && item.enqueue(*queue, key, wake)) {
        try {
          joined();
        } catch (...) {
          // No worker has seen it yet: it leaves its queue before the throw leaves the wait,
          // whose wake is then not needed.
          (void)withdraw();
          throw;
        }
        return;  // a worker may take it once the mutex is given back: nothing here is touched after
      }
    }
    wake();
  };
  auto end = [&mutex, &withdraw]() noexcept {
    std::optional<Wake> wake;
    {
      std::lock_guard lock(mutex);
      wake = withdraw();  // none when not queued: its worker wakes it
    }
    if (wake) (*wake)();
  };
  const Woken how =
      ends.cancellable ? wait(std::move(start), ends.limit, std::move(end)) : wait(std::move(start), ends.limit);
  if (how == Woken::TimedOut) {
    std::lock_guard lock(mutex);
    (void)withdraw();  // the wait is over: nobody is left to wake
  }
  return how;
}

}  // namespace fiber
