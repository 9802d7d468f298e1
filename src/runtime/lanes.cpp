#include "runtime/lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace lanes {

struct Lane::Impl {
  using Clock = std::chrono::steady_clock;
  struct Piece;
  // The pieces whose wait has a limit, by the instant it passes.
  using Dues = std::multimap<Clock::time_point, Piece*>;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // A piece of work waiting for a thread, on its caller's stack while it waits. Under the mutex.
  struct Piece : fiber::Waiter {
    std::function<void()>* work = nullptr;
    std::string key;
    std::vector<std::string> groups;  // counted with each group's pieces while it waits
    bool ahead = false;               // waits among the pieces of the class ahead
    bool droppable = false;           // its caller allowed it to be dropped (run_or_drop, run_in_turn)
    bool crowded = false;             // one of its bounds was reached: it never queued
    bool late = false;                // let go once it had waited its longest
    bool displaced = false;           // let go for a newcomer that took its place
    bool counted = false;             // counted in its class's groups and arrivals
    bool reserved = false;            // holds the place of one it displaced until it joins its queue
    Piece* older = nullptr;           // in its class's arrivals, while counted
    Piece* newer = nullptr;
    std::optional<Dues::iterator> due;  // while it waits with a limit
  };

  // The pieces of one class waiting: each key's in turn, the count of each group that has some,
  // and the order in which those that may be dropped came (the oldest first).
  struct Class {
    fiber::WaitQueue<Piece> queue;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> groups;
    Piece* oldest = nullptr;
    Piece* newest = nullptr;
    // Places left by displaced pieces, kept for the newcomers that took them until they join.
    std::size_t reserved = 0;
  };

  // Whether a piece finds a place in its class: it does; only the room is full; or one of its own
  // bounds (its key's, a group's) is reached.
  enum class Room : std::uint8_t { Fits, Full, Over };

  mutable std::mutex mutex;
  std::condition_variable ready;
  Class ahead;
  Class others;
  // The class whose piece goes next while both have some: they take turns.
  bool ahead_next = true;
  bool stopping = false;
  std::string name;  // of its threads
  std::vector<std::thread> threads;
  // The thread that lets go of the pieces waiting past their limit, started with the lane (so that
  // a piece joins its queue without starting a thread, which may fail); it sleeps until the next
  // limit passes or a sooner one comes. The limit is kept here, not by the caller's wait, so that
  // it holds only while the piece is queued: a piece a thread took runs to its end, its caller
  // waiting for it.
  Dues dues;
  std::condition_variable dues_changed;
  std::thread keeper;

  Class& class_of(bool is_ahead) { return is_ahead ? ahead : others; }

  // Requires: the mutex is held.
  Room room_for_locked(const Turn& turn) {
    Class& c = class_of(turn.ahead);
    if (c.queue.count(turn.key) >= turn.most_of_key) return Room::Over;
    for (const Group& g : turn.groups)
      if (auto it = c.groups.find(g.name); it != c.groups.end() && it->second >= g.most) return Room::Over;
    return c.queue.size() + c.reserved >= turn.most_in_all ? Room::Full : Room::Fits;
  }

  // A newcomer with nothing waiting takes a place in the full room of `c`: the newest piece of the
  // key or group with the most waiting (among equals, the one whose newest piece came first) is
  // let go, and its place kept for the newcomer. The wake of the piece let go, for the caller to
  // call once the mutex is given back; none when no piece may be let go.
  // Requires: the mutex is held.
  std::optional<fiber::Wake> displace_locked(Class& c) {
    Piece* victim = nullptr;
    std::size_t most = 0;
    // From the newest: the first piece met of a key or group is its newest.
    std::unordered_set<std::string> seen;
    auto consider = [&](Piece* p, std::string tagged, std::size_t count) {
      if (!seen.insert(std::move(tagged)).second) return;
      if (count >= most) {
        most = count;
        victim = p;
      }
    };
    for (Piece* p = c.newest; p; p = p->older) {
      consider(p, "key " + p->key, c.queue.count(p->key));
      for (const std::string& g : p->groups) consider(p, "group " + g, c.groups.find(g)->second);
    }
    if (!victim) return std::nullopt;
    victim->displaced = true;
    left_locked(*victim);
    std::optional<fiber::Wake> wake = victim->withdraw();
    ++c.reserved;
    return wake;
  }

  // The piece counts in its groups and among the arrivals of its class.
  // Requires: the mutex is held.
  void count_locked(Piece& piece) {
    Class& c = class_of(piece.ahead);
    for (const std::string& g : piece.groups) ++c.groups[g];
    piece.older = c.newest;
    piece.newer = nullptr;
    (c.newest ? c.newest->newer : c.oldest) = &piece;
    c.newest = &piece;
    piece.counted = true;
  }

  // The piece's reserved place, if it still holds one, goes back to its class.
  // Requires: the mutex is held.
  void give_back_place_locked(Piece& piece) {
    if (!piece.reserved) return;
    --class_of(piece.ahead).reserved;
    piece.reserved = false;
  }

  // The piece has joined its queue: its groups count it, its limit runs.
  // Requires: the mutex is held.
  void joined_locked(Piece& piece, std::optional<std::chrono::milliseconds> limit) {
    count_locked(piece);
    if (!limit) return;
    piece.due = dues.emplace(Clock::now() + *limit, &piece);
    if (*piece.due == dues.begin()) dues_changed.notify_one();
  }

  // The piece has left its queue (taken, withdrawn): its groups count one less, it is no longer
  // among the arrivals, its limit is off.
  // Requires: the mutex is held.
  void left_locked(Piece& piece) {
    if (piece.counted) {
      Class& c = class_of(piece.ahead);
      for (const std::string& g : piece.groups) {
        auto it = c.groups.find(g);
        if (--it->second == 0) c.groups.erase(it);
      }
      (piece.older ? piece.older->newer : c.oldest) = piece.newer;
      (piece.newer ? piece.newer->older : c.newest) = piece.older;
      piece.older = piece.newer = nullptr;
      piece.counted = false;
    }
    if (piece.due) {
      dues.erase(*piece.due);
      piece.due.reset();
    }
  }

  // Lets go of every piece whose limit has passed, waking its caller (Late), until the lane stops.
  void keep() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (dues.empty()) {
        dues_changed.wait(lock);
        continue;
      }
      // A copy: the entry may go while the lock is given back.
      if (const Clock::time_point next = dues.begin()->first; Clock::now() < next) {
        dues_changed.wait_until(lock, next);
        continue;
      }
      std::vector<fiber::Wake> wakes;
      const Clock::time_point now = Clock::now();
      while (!dues.empty() && dues.begin()->first <= now) {
        // A piece in `dues` waits in its queue: it was enqueued, and no thread has taken it.
        Piece& piece = *dues.begin()->second;
        piece.late = true;
        left_locked(piece);  // also takes it out of `dues`
        if (auto wake = piece.withdraw()) wakes.push_back(std::move(*wake));
      }
      lock.unlock();
      for (const fiber::Wake& wake : wakes) wake();
      lock.lock();
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !ahead.queue.empty() || !others.queue.empty(); });
      if (stopping) return;
      // The first key's of the class whose turn it is, or of the one that has pieces; no key is
      // held, so one is in turn.
      const bool from_ahead = !ahead.queue.empty() && (others.queue.empty() || ahead_next);
      ahead_next = !from_ahead;
      auto taken = class_of(from_ahead).queue.take();
      left_locked(taken->item);
      lock.unlock();
      (*taken->item.work)();
      taken->wake();  // its caller may go on at once: nothing of its is touched after this
      lock.lock();
    }
  }
};

Lane::Lane(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  threads = std::max<std::size_t>(threads, 1);
  try {
    for (std::size_t i = 0; i < threads; ++i)
      name_thread(impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); }), impl_->name);
    impl_->keeper = std::thread([impl = impl_.get()] { impl->keep(); });
    name_thread(impl_->keeper, impl_->name + " keeper");
  } catch (...) {
    stop();  // the threads started end before the lane goes
    throw;
  }
}

Lane::~Lane() { stop(); }

void Lane::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Their callers are never woken.
    for (Impl::Class* c : {&impl_->ahead, &impl_->others}) {
      (void)c->queue.withdraw_all();
      c->groups.clear();
      c->oldest = c->newest = nullptr;
      c->reserved = 0;
    }
    impl_->dues.clear();
  }
  impl_->ready.notify_all();
  impl_->dues_changed.notify_all();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  if (impl_->keeper.joinable()) impl_->keeper.join();
}

std::size_t Lane::threads() const { return impl_->threads.size(); }

std::size_t Lane::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ahead.queue.size() + impl_->others.queue.size();
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  (void)fiber::wait_queued(
      impl_->mutex, piece, key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = false},
      [this] { return &impl_->others.queue; }, [this] { impl_->ready.notify_one(); });
}

Lane::Outcome Lane::wait_or_drop(const Turn& turn, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.key = std::string(turn.key);
  for (const Group& g : turn.groups) piece.groups.emplace_back(g.name);
  piece.ahead = turn.ahead;
  piece.droppable = true;
  // A full room, and a key with none waiting: it takes another's place first, before its wait, so
  // that the one let go is woken once the mutex is given back; the place is kept for it.
  {
    std::optional<fiber::Wake> displaced;
    {
      std::lock_guard lock(impl_->mutex);
      Impl::Class& c = impl_->class_of(turn.ahead);
      if (!impl_->stopping && c.queue.count(turn.key) == 0 && impl_->room_for_locked(turn) == Impl::Room::Full) {
        displaced = impl_->displace_locked(c);
        piece.reserved = displaced.has_value();
      }
    }
    if (displaced) (*displaced)();
  }
  (void)fiber::wait_queued(
      impl_->mutex, piece, turn.key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = true},
      [this, &piece, &turn]() -> fiber::WaitQueue<Impl::Piece>* {
        impl_->give_back_place_locked(piece);
        // One withdrawn already (its caller cancelled before it joined) is dropped, not crowded.
        if (!piece.withdrawn() && impl_->room_for_locked(turn) != Impl::Room::Fits) {
          piece.crowded = true;
          return nullptr;
        }
        return &impl_->class_of(turn.ahead).queue;
      },
      [this, &piece, &turn] {
        impl_->joined_locked(piece, turn.most_wait);
        impl_->ready.notify_one();
      },
      // Taken out by its caller's cancel: it leaves its groups and its limit. (Nothing is taken out
      // when a thread took it, which wakes it once done, or the lane stopped and let go of it, whose
      // caller is then never woken.)
      [this, &piece] { impl_->left_locked(piece); });
  if (piece.reserved) {  // its wait never began (its caller was cancelled first)
    std::lock_guard lock(impl_->mutex);
    impl_->give_back_place_locked(piece);
  }
  if (piece.crowded) return Outcome::Crowded;
  if (piece.taken()) return Outcome::Ran;
  // A piece that no thread took was let go at its limit, or for a newcomer, or dropped: its caller
  // was cancelled before it joined its queue (also before its wait began), or while it waited, or
  // drop_waiting let go of it.
  if (piece.late) return Outcome::Late;
  return piece.displaced ? Outcome::Displaced : Outcome::Dropped;
}

void Lane::drop_waiting() {
  std::vector<fiber::Wake> wakes;
  {
    std::lock_guard lock(impl_->mutex);
    std::vector<Impl::Piece*> dropped;
    for (Impl::Class* c : {&impl_->ahead, &impl_->others})
      for (fiber::Wake& wake : c->queue.withdraw_if([&](const Impl::Piece& p) {
             if (p.droppable) dropped.push_back(const_cast<Impl::Piece*>(&p));
             return p.droppable;
           }))
        wakes.push_back(std::move(wake));
    // Out of their queues now, their callers not yet woken: still there to be told.
    for (Impl::Piece* p : dropped) impl_->left_locked(*p);
  }
  for (const fiber::Wake& wake : wakes) wake();
}

std::size_t half_of_processors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace lanes
