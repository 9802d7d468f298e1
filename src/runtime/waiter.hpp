// Queues of waits: an item (a gate's waiter, a lane's piece, a name lookup, a transfer waiting for
// its place) waits in its owner's queue, in turn by key (turns.hpp), while its caller waits in
// fiber::wait. The item is a Waiter: it holds its own place in the queue and the wake of its
// caller, and settles, whatever the order in which they come, from whatever thread, the three
// things that may happen to it:
//
//   begin  the item joins its queue and keeps its wake, or is refused when its end came first:
//          the caller then wakes at once, and nothing is queued;
//   take   a worker takes the item out of its queue (WaitQueue::take) to serve it: the wake is the
//          worker's, to call once done;
//   end    the item will not be served: the caller's request was cancelled (the wait's `end`), its
//          wait's limit passed, or the owner lets go of what waits (it stops). An item still queued
//          leaves its queue, and its wake comes back to whoever ended it, to call; one taken already
//          is left to its worker.
//
// So the wake is kept exactly while the item is queued, and is called once: by the worker that
// took it, by the end that took it out, or at once by the start that was refused. The queue knows
// only the items it holds; an item leaves it only by being taken or ended, so an owner cannot
// forget one there, nor take one out and keep its wake.
//
// A limit that passes while the item is queued ends the wait, not the item: the caller goes on
// with the item still queued, its wake kept (called later, it does nothing). The caller ends it
// before the item goes, under the owner's mutex: wait_in does so before it returns, and a Waiter
// destroyed while queued is a fault (checked in debug builds).
//
// Lock rule: a waiter has no lock of its own; every call, reads included, is made under the mutex
// of the owner of the queue, and a wake handed back is called after that mutex is given back. The
// waiter is read once more by its caller after the wait, with no lock: whoever woke it wrote it
// before the wake.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/turns.hpp"
#include "runtime/fiber.hpp"

namespace fiber {

template <class Item>
class WaitQueue;

// The part of a waiting item that its queue and its wake need: an item derives from it.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { assert(!waiting()); }

  // Queues the item (which derives from Waiter) in `queue` under `key`, keeping the wake while it
  // waits there. False when its end came first: nothing is queued nor kept, and the caller calls
  // the wake at once.
  // Requires: the owner's mutex is held; not begun before.
  template <class Item>
  [[nodiscard]] bool begin(WaitQueue<Item>& queue, std::string_view key, Wake wake) {
    assert(!begun_);
    begun_ = true;
    if (ended_) return false;
    wake_.emplace(std::move(wake));
    queue.turns_.push(key, *this);
    return true;
  }

  // Ends the item: it will not be served. When it is still queued it leaves the queue, and its
  // wake comes back, for the caller to call once the mutex is given back. Nothing comes back when
  // it has not begun (begin will refuse it), was taken by a worker (who wakes it), or was ended
  // before.
  // Requires: the owner's mutex is held.
  [[nodiscard]] std::optional<Wake> end() {
    ended_ = true;
    if (!waiting()) return std::nullopt;
    Turns<Waiter, &Waiter::place_>::erase(*this);
    return std::exchange(wake_, std::nullopt);
  }

  // Queued: begun, and neither taken nor ended.
  bool waiting() const { return place_.queued(); }
  // A worker took it.
  bool taken() const { return taken_; }
  // The end came (before the item began, while it waited, or after a worker took it).
  bool ended() const { return ended_; }

 private:
  template <class Item>
  friend class WaitQueue;

  // Out of its queue by a worker: the wake is the worker's.
  Wake taken_out() {
    taken_ = true;
    Wake wake = std::move(*wake_);
    wake_.reset();
    return wake;
  }

  TurnsPlace<Waiter> place_;
  std::optional<Wake> wake_;
  bool begun_ = false;
  bool taken_ = false;
  bool ended_ = false;
};

// An owner's waiting items (of type Item, derived from Waiter), in turn by key. Items join it by
// Waiter::begin and leave it by Waiter::end or by being taken here.
// Requires (every call): the owner's mutex is held.
template <class Item>
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  struct Taken {
    Item& item;
    Wake wake;  // the worker's, to call once the item is served (and the mutex given back)
  };

  // Takes the next item in turn out of the queue, to be served; none when no key is in turn.
  std::optional<Taken> take() {
    Waiter* w = turns_.take();
    if (!w) return std::nullopt;
    return Taken{static_cast<Item&>(*w), w->taken_out()};
  }
  // Takes `item` out of the queue, out of turn, to be served: its answer came.
  // Requires: item.waiting(), in this queue.
  Taken take(Item& item) {
    assert(item.waiting());
    Turns<Waiter, &Waiter::place_>::erase(item);
    return Taken{item, item.taken_out()};
  }
  // The item take() would take.
  Item* next() {
    Waiter* w = turns_.next();
    return w ? static_cast<Item*>(w) : nullptr;
  }
  // Takes every item out, to be served at once: their wakes.
  std::vector<Wake> take_all() {
    std::vector<Wake> wakes;
    for (Waiter* w : turns_.items()) {
      Turns<Waiter, &Waiter::place_>::erase(*w);
      wakes.push_back(w->taken_out());
    }
    return wakes;
  }
  // Ends every item for which pred(item) holds (Waiter::end): their wakes.
  template <class Pred>
  std::vector<Wake> end_if(Pred pred) {
    std::vector<Wake> wakes;
    for (Waiter* w : turns_.items())
      if (pred(static_cast<const Item&>(*w)))
        if (std::optional<Wake> wake = w->end()) wakes.push_back(std::move(*wake));
    return wakes;
  }
  std::vector<Wake> end_all() {
    return end_if([](const Item&) { return true; });
  }

  // The key's items wait out of turn until `release` (turns.hpp).
  void hold(std::string_view key) { turns_.hold(key); }
  void release(std::string_view key) { turns_.release(key); }
  // The key and its items go to `to` (turns.hpp); they end through `to` from then on.
  void move(std::string_view key, WaitQueue& to) { turns_.move(key, to.turns_); }

  std::size_t size() const { return turns_.size(); }
  bool empty() const { return turns_.empty(); }
  std::size_t count(std::string_view key) const { return turns_.count(key); }
  // The keys whose next item take() may take: those with items, but for the held ones.
  std::size_t keys_in_turn() const { return turns_.keys_in_turn(); }

 private:
  friend class Waiter;
  Turns<Waiter, &Waiter::place_> turns_;
};

// How a wait in a queue may end besides its worker's wake: a limit, and the fiber's request being
// cancelled (fiber::wait's `limit` and `end`).
struct WaitEnds {
  std::optional<std::chrono::milliseconds> limit;
  bool cancellable = true;
};

// The wait of one item for a worker of its owner, the protocol of every queue of waits: when the
// wait starts, under the owner's `mutex`, `admit()` names the queue the item is to join under
// `key`, or none (the wait then ends at once, nothing queued); once it is queued, `queued()` runs,
// still under the mutex (to call a worker). A worker takes it and wakes it once it is served; an
// end (the fiber's request cancelled) takes it out and wakes it; a limit that passes while it is
// queued ends the wait, and the item is then ended here before this returns. So once this returns
// the item is in no queue: served (taken()), ended, or never queued. Outside a fiber it blocks the
// thread, and no end comes (fiber::wait).
// Requires: no HeldLock on the calling thread; the owner's mutex is not held.
template <class Item, class Admit, class Queued>
Woken wait_in(std::mutex& mutex, Item& item, std::string_view key, WaitEnds ends, Admit admit, Queued queued) {
  auto start = [&mutex, &item, key, admit = std::move(admit), queued = std::move(queued)](Wake wake) mutable {
    {
      std::lock_guard lock(mutex);
      WaitQueue<Item>* queue = admit();
      if (queue && item.begin(*queue, key, wake)) {
        queued();
        return;  // a worker may take it once the mutex is given back: nothing here is touched after
      }
    }
    wake();
  };
  auto end = [&mutex, &item] {
    std::optional<Wake> wake;
    {
      std::lock_guard lock(mutex);
      wake = item.end();  // none when it is not queued (yet, or any more): its worker wakes it
    }
    if (wake) (*wake)();
  };
  const Woken how =
      ends.cancellable ? wait(std::move(start), ends.limit, std::move(end)) : wait(std::move(start), ends.limit);
  if (how == Woken::TimedOut) {
    std::lock_guard lock(mutex);
    (void)item.end();  // the wait is over: nobody wakes it any more
  }
  return how;
}

template <class Item, class Admit>
Woken wait_in(std::mutex& mutex, Item& item, std::string_view key, WaitEnds ends, Admit admit) {
  return wait_in(mutex, item, key, ends, std::move(admit), [] {});
}

// A gate that opens once. Waiting fibers are suspended, waiting threads blocked, until it opens.
class Gate {
 public:
  // Opens the gate and wakes every waiter; later waits return at once.
  void open();
  bool is_open() const;
  // The waits under way.
  std::size_t waiting() const;
  // Returns once the gate is open (true), or once the waiting fiber's request is cancelled
  // (false; the gate may still be shut).
  // Requires: no HeldLock on the calling thread.
  bool wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  WaitQueue<Waiter> waiting_;  // on their callers' stacks
};

}  // namespace fiber
