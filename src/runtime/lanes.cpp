#include "lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "waiter.hpp"

namespace lanes {

struct Lane::Impl {
  // A piece of work waiting for a thread, on its caller's stack while it waits.
  struct Piece : fiber::Waiter {
    std::function<void()>* work = nullptr;
    bool droppable = false;  // its caller allowed it to be dropped (run_or_drop, run_in_turn)
    bool crowded = false;    // its key had enough waiting: it never queued
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  // Each key's waiting work, in turn.
  fiber::WaitQueue<Piece> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      auto taken = queue.take();  // no key is held: one is in turn
      lock.unlock();
      (*taken->item.work)();
      taken->wake();  // its caller may go on at once: nothing of its is touched after this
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
    (void)impl_->queue.end_all();  // their callers are never woken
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
  Impl::Piece piece;
  piece.work = &work;
  (void)fiber::wait_in(
      impl_->mutex, piece, key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = false},
      [this] { return &impl_->queue; }, [this] { impl_->ready.notify_one(); });
}

Lane::Outcome Lane::wait_or_drop(std::string_view key, std::size_t most_waiting, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.droppable = true;
  (void)fiber::wait_in(
      impl_->mutex, piece, key, fiber::WaitEnds{},
      [this, &piece, key, most_waiting]() -> fiber::WaitQueue<Impl::Piece>* {
        // One ended already (its caller cancelled before it began) is dropped, not crowded.
        if (!piece.ended() && impl_->queue.count(key) >= most_waiting) {
          piece.crowded = true;
          return nullptr;
        }
        return &impl_->queue;
      },
      [this] { impl_->ready.notify_one(); });
  if (piece.crowded) return Outcome::Crowded;
  // A piece that no thread took was dropped: its caller was cancelled before it began (also
  // before its wait began), or while it waited, or drop_waiting let go of it.
  return piece.taken() ? Outcome::Ran : Outcome::Dropped;
}

void Lane::drop_waiting() {
  std::vector<fiber::Wake> wakes;
  {
    std::lock_guard lock(impl_->mutex);
    wakes = impl_->queue.end_if([](const Impl::Piece& p) { return p.droppable; });
  }
  for (const fiber::Wake& wake : wakes) wake();
}

std::size_t half_of_processors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace lanes
