#include "lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "turns.hpp"
#include "waiter.hpp"

namespace lanes {

struct Lane::Impl {
  // The caller of a piece that may be dropped, on its caller's stack while the piece waits.
  // Under the mutex.
  struct Waiter {
    std::string key;
    std::uint64_t id = 0;  // its piece, once posted
    fiber::Waiter turn;    // taken by the thread that runs the piece; ended when it is dropped
    bool crowded = false;
  };
  // One piece of waiting work; its id finds it again when its waiter is cancelled.
  struct Piece {
    std::uint64_t id = 0;
    std::move_only_function<void()> fn;
    Waiter* waiter = nullptr;  // none for work that may not be dropped
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, in turn.
  Turns<Piece> queue;
  std::uint64_t ids = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Requires: the mutex is held.
  std::uint64_t post_locked(std::string key, std::move_only_function<void()> fn, Waiter* waiter = nullptr) {
    queue.push(key, Piece{++ids, std::move(fn), waiter});
    return ids;
  }

  void post(std::string key, std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      post_locked(std::move(key), std::move(fn));
    }
    ready.notify_one();
  }

  // The pieces of the key waiting for a thread.
  // Requires: the mutex is held.
  std::size_t waiting_of(const std::string& key) const { return queue.count(key); }

  // Takes the piece out of its queue when it has not started; false when it is not there.
  // Requires: the mutex is held.
  bool drop_locked(const std::string& key, std::uint64_t id) {
    return queue.erase_first_if(key, [id](const Piece& p) { return p.id == id; });
  }

  // Takes every piece that may be dropped out of its queue; returns the wakes of their waiters.
  // Requires: the mutex is held.
  std::vector<fiber::Wake> drop_all_locked() {
    std::vector<fiber::Wake> wakes;
    queue.erase_if([&](const Piece& p) {
      if (!p.waiter) return false;
      if (auto wake = p.waiter->turn.end()) wakes.push_back(std::move(*wake));
      return true;
    });
    return wakes;
  }

  // The next piece of work: the first key's, which then goes to the back of the turns.
  std::move_only_function<void()> take(std::unique_lock<std::mutex>&) {
    const std::string key = queue.order().front();
    Piece piece = queue.take_first(key);
    if (piece.waiter) piece.waiter->turn.take();  // its wake is the piece's own, called once it has run
    return std::move(piece.fn);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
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
    impl_->queue.clear();
  }
  impl_->ready.notify_all();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

std::size_t Lane::threads() const { return impl_->threads.size(); }

std::size_t Lane::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  fiber::suspend([this, key = std::string(key), &work](fiber::Wake wake) mutable {
    impl_->post(std::move(key), [&work, wake] {
      work();
      wake();  // the waiter may go on at once: nothing of its is touched after this
    });
  });
}

Lane::Outcome Lane::wait_or_drop(std::string_view key, std::size_t most_waiting, std::function<void()> work) {
  Impl::Waiter waiter;
  waiter.key = std::string(key);
  fiber::wait(
      [this, &waiter, &work, most_waiting](fiber::Wake wake) {
        bool at_once = false;
        {
          std::lock_guard lock(impl_->mutex);
          if (!waiter.turn.ended() && impl_->waiting_of(waiter.key) >= most_waiting) {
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
          if (auto kept = waiter.turn.end(); kept && impl_->drop_locked(waiter.key, waiter.id)) wake = std::move(kept);
        }
        // A dropped piece wakes its waiter here; one under way wakes it when it is done.
        if (wake) (*wake)();
      });
  if (waiter.crowded) return Outcome::Crowded;
  // A piece that no thread took was dropped: its waiter was cancelled before it began (also
  // before its wait began), or while it waited, or drop_waiting let go of it.
  return waiter.turn.taken() ? Outcome::Ran : Outcome::Dropped;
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
