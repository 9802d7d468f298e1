#include "runtime/lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace lanes {

struct Lane::Impl {
  using Clock = std::chrono::steady_clock;
  struct Piece;
  // The pieces whose wait has a limit, by the instant it passes.
  using Dues = std::multimap<Clock::time_point, Piece*>;
  using Hook = std::function<void(std::string_view)>;

  // The pieces of a key with a bound of its own, whatever their path: those prepared or waiting,
  // which keep its entry, and those waiting.
  struct KeyCount {
    std::size_t prepared = 0;
    std::size_t waiting = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // A piece of work waiting for a thread, on its caller's stack while it waits, at its place in
  // its class's shares from the moment it joins its queue until it leaves it. Under the mutex.
  struct Piece : fiber::Waiter, shares::Place {
    std::function<void()>* work = nullptr;
    std::string key;
    std::vector<std::string> path;  // the widest first
    bool ahead = false;             // waits among the pieces of the class ahead
    bool droppable = false;         // its caller allowed it to be dropped (run_or_drop, run_in_turn)
    bool crowded = false;           // one of its bounds was reached: it never queued
    bool late = false;              // let go once it had waited its longest
    bool displaced = false;         // let go for a newcomer that took its place
    // The piece that gives way for it once it has joined (nothing can fail by then).
    Piece* displacing = nullptr;
    // Its key's count, when its key has a bound of its own (Turn::most_of_key), from the moment it
    // is prepared.
    std::pair<const std::string, KeyCount>* counted = nullptr;
    // Its entry among the dues, made before it joins (so that joining allocates nothing), and,
    // while it waits with a limit, where it is there.
    Dues::node_type due_entry;
    std::optional<Dues::iterator> due;
    // Its longest wait is at least its share of the lane as it stands when that wait is up, not as
    // it stood when it came (Turn::wait_share): with the instant it came and the caller's limit.
    bool shares = false;
    Clock::time_point came{};
    Clock::duration limit{};
    // Let go for a newcomer: its caller's wake, for the keeper to call once the mutex is given
    // back, and its place among those the keeper is to wake.
    std::optional<fiber::Wake> wake_later;
    Piece* next_to_wake = nullptr;
  };

  // The pieces of one class waiting: the queue that holds them and their callers' wakes (under one
  // key, held for the lane's life, so that joining it allocates nothing: the turns are the
  // shares'), and where each stands.
  struct Class {
    Class() { queue.hold(""); }
    fiber::WaitQueue<Piece> queue;
    shares::Shares shares;
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // The keys with a bound of their own that have pieces prepared or waiting.
  std::unordered_map<std::string, KeyCount, KeyHash, std::equal_to<>> key_counts;
  Class ahead;
  Class others;
  // The class whose piece goes next while both have some: they take turns.
  bool ahead_next = true;
  bool stopping = false;
  std::string name;  // of its threads
  std::vector<std::thread> threads;
  // How long the lane's last pieces took to run, a moving mean (Turn::wait_share).
  Clock::duration pace{};
  std::shared_ptr<const Hook> hook;  // on_start
  // The thread that lets go of the pieces waiting past their limit, started with the lane (so that
  // a piece joins its queue without starting a thread, which may fail); it sleeps until the next
  // limit passes or a sooner one comes. The limit is kept here, not by the caller's wait, so that
  // it holds only while the piece is queued: a piece a thread took runs to its end, its caller
  // waiting for it. It also wakes the callers of the pieces let go for newcomers (`to_wake`, a list
  // through the pieces themselves), which are let go while the mutex is held and must be woken once
  // it is given back.
  Dues dues;
  Piece* to_wake = nullptr;
  std::condition_variable dues_changed;
  std::thread keeper;

  Class& class_of(bool is_ahead) { return is_ahead ? ahead : others; }

  static Piece& piece_of(shares::Place& place) { return static_cast<Piece&>(place); }

  // ---- the room ----

  // The piece that gives way for `turn`'s newcomer in its class's full room: the shares' choice,
  // but never the piece whose turn is next, nor one that may not be dropped (which never moves).
  // None when no piece may.
  // Requires: the mutex is held.
  Piece* giving_way_locked(Class& c, const Turn& turn) {
    shares::Place* next = c.shares.next();
    shares::Place* way = c.shares.giving_way(turn.path, turn.key);
    if (!way || way != next) return way ? &piece_of(*way) : nullptr;
    // The next in turn stands aside while the shares choose again.
    c.shares.set_movable(*next, false);
    way = c.shares.giving_way(turn.path, turn.key);
    c.shares.set_movable(*next, true);
    return way ? &piece_of(*way) : nullptr;
  }

  // A piece let go for a newcomer: it leaves its queue and its place, and its caller is woken by
  // the keeper once the mutex is given back.
  // Requires: the mutex is held.
  void displace_locked(Piece& victim) noexcept {
    victim.displaced = true;
    left_locked(victim);
    if (std::optional<fiber::Wake> wake = victim.withdraw()) {
      victim.wake_later = std::move(*wake);
      victim.next_to_wake = to_wake;
      to_wake = &victim;
      dues_changed.notify_one();
    }
  }

  // ---- joining and leaving ----

  // Of `key`, the pieces waiting, when it has a bound of its own.
  // Requires: the mutex is held.
  std::size_t waiting_of_locked(std::string_view key) const {
    auto it = key_counts.find(key);
    return it == key_counts.end() ? 0 : it->second.waiting;
  }

  // What the piece needs to join, made before anything counts it (all or nothing): its place in
  // its class's shares, its key's count when its key has a bound of its own, and its entry among
  // the dues when it waits with a limit. Throws std::bad_alloc, leaving the lane as it was.
  // Requires: the mutex is held.
  void prepare_locked(Piece& piece, const Turn* turn) {
    class_of(piece.ahead).shares.reserve(piece, piece.path, piece.key);
    try {
      if (turn && turn->most_of_key != kAnyNumber) {
        piece.counted = &*key_counts.try_emplace(piece.key).first;
        ++piece.counted->second.prepared;
      }
      if (turn && turn->most_wait) piece.due_entry = dues.extract(dues.emplace(Clock::time_point::max(), &piece));
    } catch (...) {
      unprepare_locked(piece);
      throw;
    }
  }

  // Gives back what prepare_locked made for a piece that did not join, or that has left.
  // Requires: the mutex is held.
  void unprepare_locked(Piece& piece) noexcept {
    if (piece.reserved() && !piece.joined()) class_of(piece.ahead).shares.release(piece);
    if (auto* c = std::exchange(piece.counted, nullptr); c && --c->second.prepared == 0)
      key_counts.erase(key_counts.find(c->first));
    piece.due_entry = {};
  }

  // The piece has joined its queue: it takes its place in its class's shares, the piece it
  // displaces gives way, its limit (if any) runs. Allocates nothing.
  // Requires: the mutex is held; prepare_locked made what it needs.
  void joined_locked(Piece& piece, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                     bool share = false) noexcept {
    class_of(piece.ahead).shares.join(piece, piece.droppable);
    if (piece.counted) ++piece.counted->second.waiting;
    if (Piece* victim = std::exchange(piece.displacing, nullptr)) displace_locked(*victim);
    if (!limit) return;
    piece.shares = share;
    piece.came = Clock::now();
    piece.limit = *limit;
    piece.due_entry.key() = longest_locked(piece);
    piece.due = dues.insert(std::move(piece.due_entry));
    if (*piece.due == dues.begin()) dues_changed.notify_one();
  }

  // The instant a piece's wait is up: its caller's limit, or its share of the lane now, whichever
  // is longer. A share grows as holders come after it (each takes a turn before its next) and as
  // the pieces take longer, so a piece that came first is never let go before those that came
  // after it into the same turns.
  // Requires: the mutex is held.
  Clock::time_point longest_locked(const Piece& piece) const {
    return piece.came + (piece.shares ? std::max(piece.limit, share_locked(piece)) : piece.limit);
  }

  // A piece's share of the lane now (Turn::wait_share): the turns of its round in its class's
  // shares (one of each branch beside its own at every level of its path), each followed by one of
  // the other class while that has pieces waiting, at the lane's pace.
  // Requires: the mutex is held; the piece waits.
  Clock::duration share_locked(const Piece& piece) const {
    const Class& own = piece.ahead ? ahead : others;
    const Class& other = piece.ahead ? others : ahead;
    const std::size_t turns = own.shares.round_of(piece) * (other.shares.size() > 0 ? 2 : 1);
    const Clock::duration per_turn = 2 * pace / static_cast<Clock::rep>(std::max<std::size_t>(1, threads.size()));
    // A round longer than a day is as good as a day: the sum is kept within the clock's range.
    constexpr Clock::duration kLongestShare = std::chrono::hours(24);
    if (per_turn <= Clock::duration::zero()) return Clock::duration::zero();
    if (turns >= static_cast<std::size_t>(kLongestShare / per_turn)) return kLongestShare;
    return static_cast<Clock::rep>(turns) * per_turn;
  }

  // The piece has left its queue (taken, `served`, or withdrawn): it leaves its place in the
  // shares, its limit is off.
  // Requires: the mutex is held.
  void left_locked(Piece& piece, bool served = false) noexcept {
    if (piece.joined()) {
      class_of(piece.ahead).shares.leave(piece, served);
      if (piece.counted) --piece.counted->second.waiting;
      unprepare_locked(piece);
    }
    if (piece.due) {
      dues.erase(*piece.due);
      piece.due.reset();
    }
  }

  // Lets go of every piece whose limit has passed, waking its caller (Late), and wakes the callers
  // of those let go for newcomers, one at a time, until the lane stops.
  void keep() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      std::optional<fiber::Wake> wake;
      if (Piece* p = to_wake) {
        to_wake = p->next_to_wake;
        p->next_to_wake = nullptr;
        wake = std::move(p->wake_later);  // the piece may go as soon as its caller is woken
        p->wake_later.reset();
      }
      const Clock::time_point now = Clock::now();
      while (!wake && !dues.empty() && dues.begin()->first <= now) {
        // A piece in `dues` waits in its queue: it was enqueued, and no thread has taken it.
        Piece& piece = *dues.begin()->second;
        if (const Clock::time_point up = longest_locked(piece); up > now) {
          Dues::node_type entry = dues.extract(*piece.due);
          entry.key() = up;
          piece.due = dues.insert(std::move(entry));
          continue;
        }
        piece.late = true;
        left_locked(piece);  // also takes it out of `dues`
        wake = piece.withdraw();
      }
      if (wake) {
        lock.unlock();
        (*wake)();
        lock.lock();
        continue;
      }
      if (dues.empty()) {
        dues_changed.wait(lock);
      } else {
        // A copy: the entry may go while the lock is given back.
        const Clock::time_point next = dues.begin()->first;
        dues_changed.wait_until(lock, next);
      }
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !ahead.queue.empty() || !others.queue.empty(); });
      if (stopping) return;
      // The next piece in turn of the class whose turn it is, or of the one that has pieces.
      const bool from_ahead = !ahead.queue.empty() && (others.queue.empty() || ahead_next);
      ahead_next = !from_ahead;
      Class& c = class_of(from_ahead);
      Piece& next = piece_of(*c.shares.next());
      left_locked(next, true);
      auto taken = c.queue.take(next);
      const std::shared_ptr<const Hook> before = hook;
      lock.unlock();
      const Clock::time_point began = Clock::now();
      if (before) (*before)(taken.item.key);
      (*taken.item.work)();
      const Clock::duration took = Clock::now() - began;
      taken.wake();  // its caller may go on at once: nothing of its is touched after this
      lock.lock();
      pace = pace == Clock::duration::zero() ? took : pace + (took - pace) / 8;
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
      std::vector<Impl::Piece*> dropped;
      (void)c->queue.withdraw_if([&](const Impl::Piece& p) {
        dropped.push_back(const_cast<Impl::Piece*>(&p));
        return true;
      });
      for (Impl::Piece* p : dropped) impl_->left_locked(*p);
    }
    impl_->to_wake = nullptr;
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

void Lane::on_start(std::function<void(std::string_view key)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = hook ? std::make_shared<const Impl::Hook>(std::move(hook)) : nullptr;
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.key = std::string(key);
  (void)fiber::wait_queued(
      impl_->mutex, piece, "", fiber::WaitEnds{.limit = std::nullopt, .cancellable = false},
      [this, &piece] {
        impl_->prepare_locked(piece, nullptr);
        return fiber::Admission<Impl::Piece>::join(impl_->others.queue);
      },
      [this, &piece]() noexcept {
        impl_->joined_locked(piece);
        impl_->ready.notify_one();
      });
}

Lane::Outcome Lane::wait_or_drop(const Turn& turn, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.key = std::string(turn.key);
  piece.path.assign(turn.path.begin(), turn.path.end());
  piece.ahead = turn.ahead;
  piece.droppable = true;
  // A reservation left by a wait that ended before its piece joined (a throw) goes back.
  struct Unprepare {
    Impl& impl;
    Impl::Piece& piece;
    ~Unprepare() {
      if ((!piece.reserved() && !piece.counted) || piece.joined()) return;
      std::lock_guard lock(impl.mutex);
      impl.unprepare_locked(piece);
    }
  } unprepare{*impl_, piece};
  (void)fiber::wait_queued(
      impl_->mutex, piece, "", fiber::WaitEnds{.limit = std::nullopt, .cancellable = true},
      [this, &piece, &turn] {
        using Admission = fiber::Admission<Impl::Piece>;
        // Its caller has left already: it is dropped, and takes no one's place.
        if (piece.withdrawn() || impl_->stopping) return Admission::refused();
        Impl::Class& c = impl_->class_of(turn.ahead);
        // Its key's own bound, then the room: a full room takes it only when a piece gives way for
        // it, which happens once it has joined.
        const bool over = turn.most_of_key != kAnyNumber && impl_->waiting_of_locked(turn.key) >= turn.most_of_key;
        Impl::Piece* way = over || c.queue.size() < turn.room ? nullptr : impl_->giving_way_locked(c, turn);
        if (over || (c.queue.size() >= turn.room && !way)) {
          piece.crowded = true;
          return Admission::refused();
        }
        try {
          impl_->prepare_locked(piece, &turn);  // all it allocates, before anything changes
        } catch (const std::bad_alloc&) {
          piece.crowded = true;  // no memory for its place: no room for it
          return Admission::refused();
        }
        piece.displacing = way;
        return Admission::join(c.queue);
      },
      [this, &piece, &turn]() noexcept {
        impl_->joined_locked(piece, turn.most_wait, turn.wait_share);
        impl_->ready.notify_one();
      },
      // Taken out by its caller's cancel: it leaves its place and its limit. (Nothing is taken out
      // when a thread took it, which wakes it once done, or the lane stopped and let go of it,
      // whose caller is then never woken.)
      [this, &piece]() noexcept { impl_->left_locked(piece); });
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
