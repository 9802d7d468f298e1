// Queues of waits: an item (a gate's waiter, a lane's piece, a name lookup, a transfer waiting for
// its place) waits in its owner's queue, in turn by key (turns.hpp), while its caller waits in
// fiber::wait. The item is a Waiter: it holds its own place in the queue and the wake of its
// caller, and settles, whatever the order in which they come, from whatever thread, the three
// things that may happen to it:
//
//   enqueue   the item joins its queue and keeps its wake, or is refused when it was withdrawn
//             first: the caller then wakes at once, and nothing is queued;
//   take      a worker takes the item out of its queue (WaitQueue::take) to serve it: the wake is
//             the worker's, to call once done;
//   withdraw  the item will not be served: the caller's request was cancelled (the wait's `end`),
//             its wait's limit passed, or the owner lets go of what waits (it stops). An item still
//             queued leaves its queue, and its wake comes back to whoever withdrew it, to call; one
//             taken already is left to its worker.
//
// So the wake is kept exactly while the item is queued, and is called once: by the worker that
// took it, by the withdrawal that took it out, or at once by the enqueue that was refused. The
// queue knows only the items it holds; an item leaves it only by being taken or withdrawn, so an
// owner cannot forget one there, nor take one out and keep its wake.
//
// The whole wait, from the enqueue to the caller going on, is wait_queued below: every owner's
// callers wait through it.
//
// A limit that passes while the item is still queued ends the wait and withdraws the item: nobody
// is left to be woken, and the item may go as soon as its caller goes on. wait_queued withdraws it, under
// the owner's mutex, before it returns TimedOut, so the caller never goes on with its item queued
// (a Waiter destroyed while queued is a fault, checked in debug builds). A worker may still take
// the item between the limit and that withdrawal: the wait is then TimedOut yet the item taken(),
// and its caller treats it as served (its worker's wake, called later, does nothing). So a worker
// that took an item whose caller waits with a limit touches it only under the owner's mutex:
// the caller may go on, and the item go, as soon as the mutex is given back. An owner whose worker
// runs the item outside the mutex (a lane's piece) keeps the item's limit itself, for as long as
// the item is queued, and its callers wait with none.
//
// Lock rule: a waiter has no lock of its own; every call, reads included, is made under the mutex
// of the owner of the queue, and a wake handed back is called after that mutex is given back. The
// mutex is held for one synchronous step, never across the suspension of the wait. The waiter is
// read once more by its caller after the wait, with no lock: whoever woke it wrote it before the
// wake.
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
  ~Waiter() { assert(!queued()); }

  // Queues the item (which derives from Waiter) in `queue` under `key`, keeping the wake while it
  // waits there. False when it was withdrawn first: nothing is queued nor kept, and the caller
  // calls the wake at once.
  // Requires: the owner's mutex is held; not enqueued before.
  template <class Item>
  [[nodiscard]] bool enqueue(WaitQueue<Item>& queue, std::string_view key, Wake wake);

  // Withdraws the item: it will not be served. When it is still queued it leaves the queue, and
  // its wake comes back, for the caller to call once the mutex is given back. Nothing comes back
  // when it has not been enqueued (enqueue will refuse it), was taken by a worker (who wakes it),
  // or was withdrawn before.
  // Requires: the owner's mutex is held.
  [[nodiscard]] std::optional<Wake> withdraw() {
    withdrawn_ = true;
    if (!queued()) return std::nullopt;
    base::Turns<Waiter, &Waiter::place_>::erase(*this);
    return std::exchange(wake_, std::nullopt);
  }

  // In its queue: enqueued, and neither taken nor withdrawn.
  bool queued() const { return place_.queued(); }
  // A worker took it.
  bool taken() const { return taken_; }
  // Withdrawn: before it was enqueued, while it was queued, or after a worker took it.
  bool withdrawn() const { return withdrawn_; }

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

  base::TurnsPlace<Waiter> place_;
  std::optional<Wake> wake_;
  bool enqueue_called_ = false;
  bool taken_ = false;
  bool withdrawn_ = false;
};

// An owner's waiting items (of type Item, derived from Waiter), in turn by key. Items join it by
// Waiter::enqueue and leave it by Waiter::withdraw or by being taken here.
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
  std::optional<Taken> take();
  // Takes `item` out of the queue, out of turn, to be served: its answer came.
  // Requires: item.queued(), in this queue.
  Taken take(Item& item);
  // The item take() would take.
  Item* next();
  // Takes every item out, to be served at once: their wakes.
  std::vector<Wake> take_all();
  // Withdraws every item for which pred(item) holds (Waiter::withdraw): their wakes.
  template <class Pred>
  std::vector<Wake> withdraw_if(Pred pred);
  std::vector<Wake> withdraw_all();

  // The key's items wait out of turn until `release` (turns.hpp).
  void hold(std::string_view key);
  void release(std::string_view key);
  // The key and its items go to `to` (turns.hpp); they are withdrawn through `to` from then on.
  void move(std::string_view key, WaitQueue& to);

  std::size_t size() const;
  bool empty() const;
  std::size_t count(std::string_view key) const;
  // The keys whose next item take() may take: those with items, but for the held ones.
  std::size_t keys_in_turn() const;

 private:
  friend class Waiter;
  base::Turns<Waiter, &Waiter::place_> turns_;
};

// How a wait in a queue may end besides its worker's wake: a limit, and the fiber's request being
// cancelled (fiber::wait's `limit` and `end`).
struct WaitEnds {
  std::optional<std::chrono::milliseconds> limit;
  bool cancellable = true;
};

// What the owner decides, as an item is about to wait (wait_queued's `admit()`, under the owner's
// mutex): that it joins a queue, that it has nothing to wait for, or that it is refused.
template <class Item>
class Admission {
 public:
  // The item joins `queue` and waits there for a worker.
  static Admission join(WaitQueue<Item>& queue);
  // What the item would wait for is there already (the gate is open, a place was given at once):
  // nothing is queued, and the wait ends at once, Woke.
  static Admission no_wait();
  // The owner does not take the item (it stops, it has no room, the item's caller has left):
  // nothing is queued, and the wait ends at once, Woke as well, since nobody kept it waiting. The
  // owner marks on the item, or keeps in its own state, why it refused it, for the caller to read
  // once the wait has returned.
  static Admission refused();

  // The queue to join; none when the item does not wait.
  WaitQueue<Item>* queue() const;

 private:
  explicit Admission(WaitQueue<Item>* queue);

  WaitQueue<Item>* queue_;
};

// The owner's part of a wait that has nothing to do at that step.
struct NoStep {
  void operator()() const noexcept {}
};

// The wait of one item for a worker of its owner, the protocol of every queue of waits. Each step
// holds the owner's `mutex` for itself alone, never across the suspension, and calls a wake only
// once the mutex is given back:
//
//   start     under the mutex, `admit()` returns the item's Admission: join(queue), the queue it
//             is to join under `key`; no_wait(), nothing to wait for; or refused(), the owner does
//             not take it (and marks why for the caller). Neither of the last two queues anything:
//             the wait ends at once, Woke. An item that joins is enqueued there and `joined()`
//             runs, still under the mutex (to call a worker, to count the item); one withdrawn
//             before (its request cancelled already) is turned away by its enqueue instead, and
//             wakes at once.
//             A step that throws ends the wait with its exception, thrown here: one from
//             `joined()` first withdraws the item and runs `left()`, still under the mutex, so
//             `left()` must undo a `joined()` that threw part way.
//   served    a worker takes it and wakes it once it is served.
//   cancel    the fiber's request is cancelled (with ends.cancellable): under the mutex the item is
//             withdrawn and, when that took it out of its queue, `left()` runs; then it is woken.
//             This runs within the cancel of every wait of the request (fiber::Cancel), so `left()`
//             cannot throw.
//   limit     ends.limit passed while it waited: once the wait has ended TimedOut, under the mutex
//             the item is withdrawn and, when it was still queued, `left()` runs, before this
//             returns. One that a worker took meanwhile stays taken (see atop this file).
//
// Returns Woke once the item was served, had nothing to wait for, or was refused; Cancelled when
// its request was cancelled; TimedOut when its limit passed. An item that the owner withdraws
// itself (it stops) wakes Woke, withdrawn.
//
// So once this returns, or throws, the item is in no queue: taken() (served, or being served by a
// worker that took it as its limit passed), withdrawn, or never queued. Outside a fiber it blocks the thread,
// and no cancel comes (fiber::wait). `left` is not run for an item the owner itself withdraws
// (it stops): the owner does its own accounts there.
// Requires: no HeldLock on the calling thread; the owner's mutex is not held.
template <class Item, class Admit, class Joined = NoStep, class Left = NoStep>
Woken wait_queued(std::mutex& mutex, Item& item, std::string_view key, WaitEnds ends, Admit admit, Joined joined = {},
                  Left left = {});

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
  // As wait, giving up once `until` has passed (none: as long as it takes): Woke once the gate is
  // open, TimedOut or Cancelled while it is still shut.
  // Requires: no HeldLock on the calling thread.
  Woken wait_until(Deadline until);

 private:
  // An open gate has nothing to wait for. Requires: mutex_ is held.
  Admission<Waiter> admission_locked();

  mutable std::mutex mutex_;
  bool open_ = false;
  WaitQueue<Waiter> waiting_;  // on their callers' stacks
};

}  // namespace fiber

// The bodies of the templates above.
#include "runtime/impl/waiter.hpp"
