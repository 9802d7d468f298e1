#include "lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "turns.hpp"
#include "waiter.hpp"

namespace lanes {

struct Lane::Impl {
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  // The waiters whose wait has a limit, by the instant it passes.
  using Dues = std::multimap<Clock::time_point, Waiter*>;

  // The caller of a piece that may be dropped, on its caller's stack while the piece waits.
  // Under the mutex.
  struct Waiter {
    std::string key;
    std::string group;
    bool ahead = false;
    std::uint64_t id = 0;  // its piece, once posted
    fiber::Waiter turn;    // taken by the thread that runs the piece; ended when it is dropped
    bool crowded = false;
    bool late = false;
    std::optional<Dues::iterator> due;  // while its piece waits with a limit
  };
  // One piece of waiting work; its id finds it again when its waiter is cancelled.
  struct Piece {
    std::uint64_t id = 0;
    std::move_only_function<void()> fn;
    Waiter* waiter = nullptr;  // none for work that may not be dropped
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, in turn: the pieces served ahead, and the others.
  Turns<Piece> ahead;
  Turns<Piece> queue;
  // The pieces waiting of each group that has some.
  std::unordered_map<std::string, std::size_t> groups;
  std::uint64_t ids = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  // The thread that lets go of the pieces waiting past their limit, started with the first such
  // piece; it sleeps until the next limit passes or a sooner one comes.
  Dues dues;
  std::condition_variable dues_changed;
  std::thread keeper;

  Turns<Piece>& class_of(bool is_ahead) { return is_ahead ? ahead : queue; }

  // Requires: the mutex is held.
  std::uint64_t post_locked(std::string key, std::move_only_function<void()> fn, Waiter* waiter = nullptr) {
    class_of(waiter && waiter->ahead).push(key, Piece{++ids, std::move(fn), waiter});
    if (waiter && !waiter->group.empty()) ++groups[waiter->group];
    return ids;
  }

  void post(std::string key, std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      post_locked(std::move(key), std::move(fn));
    }
    ready.notify_one();
  }

  // True when a piece of the turn would wait beyond one of its bounds.
  // Requires: the mutex is held.
  bool crowded_locked(const Turn& turn, const Waiter& waiter) {
    const Turns<Piece>& q = class_of(turn.ahead);
    if (q.count(waiter.key) >= turn.most_of_key || q.size() >= turn.most_in_all) return true;
    if (waiter.group.empty()) return false;
    auto it = groups.find(waiter.group);
    return it != groups.end() && it->second >= turn.most_of_group;
  }

  // The piece of a waiter has left its queue: its group counts one less, its limit is off.
  // Requires: the mutex is held.
  void left_locked(Waiter& waiter) {
    if (!waiter.group.empty()) {
      auto it = groups.find(waiter.group);
      if (--it->second == 0) groups.erase(it);
    }
    if (waiter.due) {
      dues.erase(*waiter.due);
      waiter.due.reset();
    }
  }

  // Takes the waiter's piece out of its queue when it has not started; false when it is not
  // there.
  // Requires: the mutex is held.
  bool drop_locked(Waiter& waiter) {
    const std::uint64_t id = waiter.id;
    if (!class_of(waiter.ahead).erase_first_if(waiter.key, [id](const Piece& p) { return p.id == id; })) return false;
    left_locked(waiter);
    return true;
  }

  // Takes every piece that may be dropped out of its queue; returns the wakes of their waiters.
  // Requires: the mutex is held.
  std::vector<fiber::Wake> drop_all_locked() {
    std::vector<fiber::Wake> wakes;
    for (Turns<Piece>* q : {&ahead, &queue})
      q->erase_if([&](const Piece& p) {
        if (!p.waiter) return false;
        left_locked(*p.waiter);
        if (auto wake = p.waiter->turn.end()) wakes.push_back(std::move(*wake));
        return true;
      });
    return wakes;
  }

  // Starts the keeper with the first limit, and wakes it when this limit is sooner than the ones
  // it sleeps for.
  // Requires: the mutex is held.
  void keep_limit_locked(Waiter& waiter, std::chrono::milliseconds limit) {
    waiter.due = dues.emplace(Clock::now() + limit, &waiter);
    if (!keeper.joinable()) keeper = std::thread([this] { keep(); });
    if (*waiter.due == dues.begin()) dues_changed.notify_one();
  }

  // Lets go of every piece whose limit has passed, waking its waiter (Late), until the lane stops.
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
        Waiter& waiter = *dues.begin()->second;
        // A waiter in `dues` waits in its queue: it has begun, and no thread has taken it.
        auto wake = waiter.turn.end();
        waiter.late = true;
        drop_locked(waiter);  // also takes it out of `dues`
        if (wake) wakes.push_back(std::move(*wake));
      }
      lock.unlock();
      for (const fiber::Wake& wake : wakes) wake();
      lock.lock();
    }
  }

  // The next piece of work: the first key's of those ahead, else of the others; the key then
  // goes to the back of its class's turns.
  std::move_only_function<void()> take(std::unique_lock<std::mutex>&) {
    Turns<Piece>& q = ahead.empty() ? queue : ahead;
    const std::string key = q.order().front();
    Piece piece = q.take_first(key);
    if (piece.waiter) {
      left_locked(*piece.waiter);
      piece.waiter->turn.take();  // its wake is the piece's own, called once it has run
    }
    return std::move(piece.fn);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !ahead.empty() || !queue.empty(); });
      if (stopping) return;
      auto fn = take(lock);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

Lane::Lane(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
}

Lane::~Lane() { stop(); }

void Lane::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->ahead.clear();
    impl_->queue.clear();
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
  fiber::suspend([this, key = std::string(key), &work](fiber::Wake wake) mutable {
    impl_->post(std::move(key), [&work, wake] {
      work();
      wake();  // the waiter may go on at once: nothing of its is touched after this
    });
  });
}

Lane::Outcome Lane::wait_or_drop(const Turn& turn, std::function<void()> work) {
  Impl::Waiter waiter;
  waiter.key = std::string(turn.key);
  waiter.group = std::string(turn.group);
  waiter.ahead = turn.ahead;
  fiber::wait(
      [this, &waiter, &work, &turn](fiber::Wake wake) {
        bool at_once = false;
        {
          std::lock_guard lock(impl_->mutex);
          if (!waiter.turn.ended() && impl_->crowded_locked(turn, waiter)) {
            at_once = waiter.crowded = true;  // one ended already is dropped, not crowded
          } else if (!waiter.turn.begin(wake)) {
            at_once = true;  // dropped before it began
          } else {
            waiter.id = impl_->post_locked(
                waiter.key,
                [&work, wake] {
                  work();
                  wake();  // the waiter may go on at once: nothing of its is touched after this
                },
                &waiter);
            if (turn.most_wait) impl_->keep_limit_locked(waiter, *turn.most_wait);
          }
        }
        // Once posted, the piece may have run and its waiter gone on: `waiter` is not touched.
        if (at_once) {
          wake();
          return;
        }
        impl_->ready.notify_one();
      },
      std::nullopt,
      [this, &waiter] {
        std::optional<fiber::Wake> wake;
        {
          std::lock_guard lock(impl_->mutex);
          // Not there when the lane stopped and let go of it: its waiter is then never woken.
          if (auto kept = waiter.turn.end(); kept && impl_->drop_locked(waiter)) wake = std::move(kept);
        }
        // A dropped piece wakes its waiter here; one under way wakes it when it is done.
        if (wake) (*wake)();
      });
  if (waiter.crowded) return Outcome::Crowded;
  if (waiter.turn.taken()) return Outcome::Ran;
  // A piece that no thread took was let go at its limit, or dropped: its waiter was cancelled
  // before it began (also before its wait began), or while it waited, or drop_waiting let go of
  // it.
  return waiter.late ? Outcome::Late : Outcome::Dropped;
}

void Lane::drop_waiting() {
  std::vector<fiber::Wake> wakes;
  {
    std::lock_guard lock(impl_->mutex);
    wakes = impl_->drop_all_locked();
  }
  for (const fiber::Wake& wake : wakes) wake();
}

std::size_t half_of_processors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace lanes
