#include "lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lanes {

struct Lane::Impl {
  // One piece of waiting work; its id finds it again when its waiter is cancelled.
  struct Piece {
    std::uint64_t id = 0;
    std::move_only_function<void()> fn;
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, and the keys that have some in the order of their turns.
  std::unordered_map<std::string, std::deque<Piece>> queues;
  std::deque<std::string> turns;
  std::size_t waiting = 0;
  std::uint64_t ids = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Requires: the mutex is held.
  std::uint64_t post_locked(std::string key, std::move_only_function<void()> fn) {
    auto& queue = queues[key];
    if (queue.empty()) turns.push_back(std::move(key));
    queue.push_back(Piece{++ids, std::move(fn)});
    ++waiting;
    return ids;
  }

  void post(std::string key, std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      post_locked(std::move(key), std::move(fn));
    }
    ready.notify_one();
  }

  // Takes the piece out of its queue when it has not started; false when it is not there.
  // Requires: the mutex is held.
  bool drop_locked(const std::string& key, std::uint64_t id) {
    auto it = queues.find(key);
    if (it == queues.end()) return false;
    auto piece = std::find_if(it->second.begin(), it->second.end(), [id](const Piece& p) { return p.id == id; });
    if (piece == it->second.end()) return false;
    it->second.erase(piece);
    --waiting;
    if (it->second.empty()) {
      queues.erase(it);
      std::erase(turns, key);
    }
    return true;
  }

  // The next piece of work: the first key's, which then goes to the back of the turns.
  std::move_only_function<void()> take(std::unique_lock<std::mutex>&) {
    std::string key = std::move(turns.front());
    turns.pop_front();
    auto it = queues.find(key);
    auto fn = std::move(it->second.front().fn);
    it->second.pop_front();
    if (it->second.empty()) {
      queues.erase(it);
    } else {
      turns.push_back(std::move(key));
    }
    --waiting;
    return fn;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !turns.empty(); });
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

Lane::~Lane() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->queues.clear();
    impl_->turns.clear();
  }
  impl_->ready.notify_all();
  for (auto& t : impl_->threads) t.join();
}

std::size_t Lane::threads() const { return impl_->threads.size(); }

std::size_t Lane::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiting;
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  fiber::suspend([this, key = std::string(key), &work](fiber::Wake wake) mutable {
    impl_->post(std::move(key), [&work, wake] {
      work();
      wake();  // the waiter may go on at once: nothing of its is touched after this
    });
  });
}

bool Lane::wait_or_drop(std::string_view key, std::function<void()> work) {
  // Under the lane's mutex: whether the piece was posted, and whether its waiter was cancelled.
  struct Waiter {
    std::string key;
    std::uint64_t id = 0;
    std::optional<fiber::Wake> wake;
    bool ended = false;
    bool dropped = false;
  } waiter;
  waiter.key = std::string(key);
  const fiber::Woken how = fiber::wait(
      [this, &waiter, &work](fiber::Wake wake) {
        bool dropped = false;
        {
          std::lock_guard lock(impl_->mutex);
          if (waiter.ended) {
            dropped = waiter.dropped = true;
          } else {
            waiter.wake = wake;
            waiter.id = impl_->post_locked(waiter.key, [&work, wake] {
              work();
              wake();  // the waiter may go on at once: nothing of its is touched after this
            });
          }
        }
        // Once posted, the piece may have run and its waiter gone on: `waiter` is not touched.
        if (dropped) {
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
          waiter.ended = true;
          if (waiter.id != 0 && impl_->drop_locked(waiter.key, waiter.id)) {
            waiter.dropped = true;
            wake = waiter.wake;
          }
        }
        // A dropped piece wakes its waiter here; one under way wakes it when it is done.
        if (wake) (*wake)();
      });
  // A waiter cancelled before its wait began posted nothing.
  return !waiter.dropped && !(how == fiber::Woken::Cancelled && waiter.id == 0);
}

std::size_t half_of_processors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

Lane& hashing() {
  static Lane* lane = new Lane(half_of_processors());
  return *lane;
}

Lane& reading() {
  static Lane* lane = new Lane(half_of_processors());
  return *lane;
}

}  // namespace lanes
