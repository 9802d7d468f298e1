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
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace lanes {

struct Lane::Impl {
  using Clock = std::chrono::steady_clock;
  struct Piece;
  // The pieces whose wait has a limit, by the instant it passes.
  using Dues = std::multimap<Clock::time_point, Piece*>;

  // A piece of work waiting for a thread, on its caller's stack while it waits. Under the mutex.
  struct Piece : fiber::Waiter {
    std::function<void()>* work = nullptr;
    std::string group;                  // counted with its group's pieces while it waits; none when empty
    bool ahead = false;                 // waits among the pieces served ahead
    bool droppable = false;             // its caller allowed it to be dropped (run_or_drop, run_in_turn)
    bool crowded = false;               // one of its bounds was reached: it never queued
    bool late = false;                  // let go once it had waited its longest
    bool counted = false;               // counted in its group
    std::optional<Dues::iterator> due;  // while it waits with a limit
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, in turn: the pieces served ahead, and the others.
  fiber::WaitQueue<Piece> ahead;
  fiber::WaitQueue<Piece> queue;
  // The pieces waiting of each group that has some.
  std::unordered_map<std::string, std::size_t> groups;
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

  fiber::WaitQueue<Piece>& class_of(bool is_ahead) { return is_ahead ? ahead : queue; }

  // True when a piece of the turn would wait beyond one of its bounds.
  // Requires: the mutex is held.
  bool crowded_locked(const Turn& turn) {
    const fiber::WaitQueue<Piece>& q = class_of(turn.ahead);
    if (q.count(turn.key) >= turn.most_of_key || q.size() >= turn.most_in_all) return true;
    if (turn.group.empty()) return false;
    auto it = groups.find(std::string(turn.group));
    return it != groups.end() && it->second >= turn.most_of_group;
  }

  // The piece has joined its queue: its group counts it, its limit runs.
  // Requires: the mutex is held.
  void joined_locked(Piece& piece, std::optional<std::chrono::milliseconds> limit) {
    if (!piece.group.empty()) {
      ++groups[piece.group];
      piece.counted = true;
    }
    if (!limit) return;
    piece.due = dues.emplace(Clock::now() + *limit, &piece);
    if (*piece.due == dues.begin()) dues_changed.notify_one();
  }

  // The piece has left its queue (taken, withdrawn): its group counts one less, its limit is off.
  // Requires: the mutex is held.
  void left_locked(Piece& piece) {
    if (piece.counted) {
      auto it = groups.find(piece.group);
      if (--it->second == 0) groups.erase(it);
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
      ready.wait(lock, [&] { return stopping || !ahead.empty() || !queue.empty(); });
      if (stopping) return;
      // The first key's of those ahead, else of the others; no key is held, so one is in turn.
      auto taken = (ahead.empty() ? queue : ahead).take();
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
    (void)impl_->ahead.withdraw_all();
    (void)impl_->queue.withdraw_all();
    impl_->groups.clear();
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
  return impl_->ahead.size() + impl_->queue.size();
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  (void)fiber::wait_queued(
      impl_->mutex, piece, key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = false},
      [this] { return &impl_->queue; }, [this] { impl_->ready.notify_one(); });
}

Lane::Outcome Lane::wait_or_drop(const Turn& turn, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.group = std::string(turn.group);
  piece.ahead = turn.ahead;
  piece.droppable = true;
  (void)fiber::wait_queued(
      impl_->mutex, piece, turn.key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = true},
      [this, &piece, &turn]() -> fiber::WaitQueue<Impl::Piece>* {
        // One withdrawn already (its caller cancelled before it joined) is dropped, not crowded.
        if (!piece.withdrawn() && impl_->crowded_locked(turn)) {
          piece.crowded = true;
          return nullptr;
        }
        return &impl_->class_of(turn.ahead);
      },
      [this, &piece, &turn] {
        impl_->joined_locked(piece, turn.most_wait);
        impl_->ready.notify_one();
      },
      // Taken out by its caller's cancel: it leaves its group and its limit. (Nothing is taken out
      // when a thread took it, which wakes it once done, or the lane stopped and let go of it, whose
      // caller is then never woken.)
      [this, &piece] { impl_->left_locked(piece); });
  if (piece.crowded) return Outcome::Crowded;
  if (piece.taken()) return Outcome::Ran;
  // A piece that no thread took was let go at its limit, or dropped: its caller was cancelled
  // before it joined its queue (also before its wait began), or while it waited, or drop_waiting
  // let go of it.
  return piece.late ? Outcome::Late : Outcome::Dropped;
}

void Lane::drop_waiting() {
  std::vector<fiber::Wake> wakes;
  {
    std::lock_guard lock(impl_->mutex);
    std::vector<Impl::Piece*> dropped;
    for (fiber::WaitQueue<Impl::Piece>* q : {&impl_->ahead, &impl_->queue})
      for (fiber::Wake& wake : q->withdraw_if([&](const Impl::Piece& p) {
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
