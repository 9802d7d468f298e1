#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Context {
  boost::asio::io_context io{1};  // run by one thread
  Guard guard{io.get_executor()};
};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The blocking pool. A request's route body comes here from an I/O thread and goes back when
// done; waking a sleeping thread for every such hop was most of the cost of a short route. So a
// thread that runs out of work first watches the queue for a moment (at most kSpinners threads at
// a time) before it sleeps, and one who hands work over wakes a sleeper only when nobody watches.
class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(std::move_only_function<void()> fn) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      queued_.fetch_add(1, std::memory_order_seq_cst);
      wake = sleepers_ > 0 && spinners_.load(std::memory_order_seq_cst) == 0;
    }
    if (wake) ready_.notify_one();
  }

 private:
  static constexpr int kSpinners = 2;
  static constexpr auto kSpin = std::chrono::microseconds(50);

  std::move_only_function<void()> take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return {};
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return fn;
  }

  // Watches the queue for a moment; true when work arrived meanwhile.
  bool spin() {
    if (spinners_.fetch_add(1, std::memory_order_seq_cst) >= kSpinners) {
      spinners_.fetch_sub(1, std::memory_order_seq_cst);
      return queued_.load(std::memory_order_seq_cst) > 0;
    }
    const auto until = std::chrono::steady_clock::now() + kSpin;
    bool found = false;
    for (unsigned i = 1; !found; ++i) {
      found = queued_.load(std::memory_order_relaxed) > 0;
      if (found || (i % 64 == 0 && std::chrono::steady_clock::now() >= until)) break;
      relax();
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    // Work handed over just as this thread stopped watching found nobody to wake: look again.
    return found || queued_.load(std::memory_order_seq_cst) > 0;
  }

  void run() {
    for (;;) {
      if (auto fn = take()) {
        fn();
        continue;
      }
      if (spin()) continue;
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      ++sleepers_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --sleepers_;
      if (stopping_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  int sleepers_ = 0;  // under the mutex
  bool stopping_ = false;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinners_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Impl {
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> turn{0};
  Pool pool;
  std::vector<std::thread> threads;

  // Route bodies wait on the database and on providers: the pool has at least eight threads, so
  // that a few slow calls do not hold up the quick ones, and no more than one a processor beyond
  // that: with twice as many, the quick ones took turns on the cores and the home page answered a
  // third fewer requests.
  Impl(unsigned io_threads, unsigned processors) : pool(std::max(8u, processors)) {
    for (unsigned i = 0; i < io_threads; ++i) contexts.push_back(std::make_unique<Context>());
  }
};

Runtime::Runtime() {
  // Half the processors: the I/O threads only read, write and hand over; with one per processor,
  // they, the pool and the clients on the same machine took turns on every core, and the slowest
  // answers waited for a turn (a 99th percentile of 6 ms instead of 1 to 2).
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(std::max(1u, processors / 2), processors);
  for (auto& c : impl_->contexts) impl_->threads.emplace_back([io = &c->io] { io->run(); });
}

Runtime::~Runtime() {
  for (auto& c : impl_->contexts) {
    c->guard.reset();
    c->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_.reset();  // the pool joins its threads
}

boost::asio::io_context& Runtime::io() { return impl_->contexts.front()->io; }

boost::asio::io_context& Runtime::next_io() {
  std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i]->io;
}

void Runtime::spawn_blocking(std::move_only_function<void()> fn) { impl_->pool.post(std::move(fn)); }
