/*
 * Runs work on a fixed set of threads while the calling fiber is suspended, and shares the threads
 * between keys. wait queues the work under its key; the workers take one piece per key in turn,
 * run it outside the lock and wake the fiber. The mutex guards the queues, the turns, the waiting
 * count and the stop flag.
 */
#include "lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lanes {

struct Lane::Impl {
  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, and the keys that have some in the order of their turns.
  std::unordered_map<std::string, std::deque<std::move_only_function<void()>>> queues;
  std::deque<std::string> turns;
  std::size_t waiting = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void post(std::string key, std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      auto& queue = queues[key];
      // A key stands in turns once while it has waiting work, so it is added only when its queue
      // was empty.
      if (queue.empty()) turns.push_back(std::move(key));
      queue.push_back(std::move(fn));
      ++waiting;
    }
    ready.notify_one();
  }

  // The next piece of work: the first key's, which then goes to the back of the turns.
  std::move_only_function<void()> take(std::unique_lock<std::mutex>&) {
    std::string key = std::move(turns.front());
    turns.pop_front();
    auto it = queues.find(key);
    auto fn = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      queues.erase(it);
    } else {
      // With a1, a2 and a3 queued before b1, the order is a1, b1, a2, a3, so a busy key does not
      // hold up the others.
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
    // Work that no thread has taken yet is dropped; join then waits for the pieces already
    // running.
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

// 8 processors give 4 threads; 1, or an unknown count reported as 0, gives 1.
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
