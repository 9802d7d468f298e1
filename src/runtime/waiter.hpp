// A waiter: the part of one waiting item (a gate's waiter, a lane's piece, a name lookup, a
// transfer waiting for its place) that every queue of waits shares, kept with the item while its
// caller waits in fiber::wait with an `end`. Three things may happen to the item, from three
// threads, in any order:
//
//   begin  `start` queues the item and keeps its wake: refused when the end came first, and the
//          caller then wakes at once and queues nothing;
//   take   a worker takes the item out of its queue to serve it, and wakes it once done;
//   end    the caller's request was cancelled (the wait's `end`), or the owner lets go of what
//          waits (it stops): an item still in its queue comes out, and its wake is handed back
//          so that the end wakes it; one taken already is left to its worker.
//
// So the wake is kept exactly while the item sits in its owner's queue, and is called once:
// by the worker that took the item, or by the end that took it out, or at once by `start`.
// What the owner keeps of its own (queued, running, crowded, granted…) stays with the owner.
//
// Lock rule: a waiter has no lock of its own; every call, reads included, is made under the
// mutex of the owner whose queue holds the item, and a wake handed back is called after that
// mutex is given back. The waiter is read once more by its caller after the wait, with no lock:
// whoever woke it wrote it before the wake.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "fiber.hpp"

namespace fiber {

class Waiter {
 public:
  // Keeps the wake while the item waits: the caller queues the item now. False when the end came
  // first: nothing is kept, and the caller wakes the wake at once without queueing.
  // Requires: the owner's mutex is held; not begun before.
  [[nodiscard]] bool begin(Wake wake) {
    assert(!begun_);
    begun_ = true;
    if (ended_) return false;
    wake_.emplace(std::move(wake));
    return true;
  }

  // Ends the item: it will not be served. When it still waits, the kept wake comes back: the
  // caller takes the item out of its queue, and calls the wake once the mutex is given back.
  // Nothing comes back when it has not begun (begin will refuse it), was taken by a worker (who
  // wakes it), or was ended before.
  // Requires: the owner's mutex is held.
  [[nodiscard]] std::optional<Wake> end() {
    ended_ = true;
    return std::exchange(wake_, std::nullopt);
  }

  // A worker takes the waiting item to serve it: the wake is the worker's to call once done, and
  // an end that comes later hands back nothing.
  // Requires: the owner's mutex is held; waiting().
  Wake take() {
    assert(wake_);
    taken_ = true;
    Wake wake = std::move(*wake_);
    wake_.reset();
    return wake;
  }

  // Begun, and neither taken nor ended: the item is in its owner's queue.
  bool waiting() const { return wake_.has_value(); }
  // A worker took it.
  bool taken() const { return taken_; }
  // The end came (before the item began, while it waited, or after a worker took it).
  bool ended() const { return ended_; }

 private:
  std::optional<Wake> wake_;
  bool begun_ = false;
  bool taken_ = false;
  bool ended_ = false;
};

}  // namespace fiber
