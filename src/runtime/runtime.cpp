#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "base/log.hpp"
#include "runtime/fiber.hpp"
#include "runtime/socket_watch.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using runtime::Runtime;

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Loop {
  // Its event loop is set up at once: the descriptors it takes (the loop's own, its wake-up and
  // its timer) are then held from the start, where the server counts what it holds before it
  // sets how many connections it may keep, not taken later by the first socket or timer, when
  // the connections may have taken every descriptor left.
  Loop() { boost::asio::steady_timer sets_up_the_loop(io); }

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
    for (unsigned i = 0; i < n; ++i) name_thread(threads_.emplace_back([this] { run(); }), "blocking pool");
  }
  ~Pool() { stop(); }

  // Lets the threads finish what they run, drops what waits, and returns once they have ended.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // What is dropped is no longer counted, or a thread that watches the queue would find work
      // for ever and never see the stop.
      queued_.fetch_sub(queue_.size(), std::memory_order_seq_cst);
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // From any thread, also one the runtime does not own (a lookup's, a test's): a piece posted may
  // be the last step of the last fiber, after which the runtime, and this pool, may go at once. So
  // the sleeper is woken under the mutex, and nothing here touches the pool once it is given back.
  void post(std::move_only_function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    queued_.fetch_add(1, std::memory_order_seq_cst);
    // Each thread that watches the queue takes one piece: a sleeper is woken for every piece
    // beyond them, or a second piece handed over while one thread watches would wait for that
    // thread to finish the first.
    if (sleepers_ > 0 && queue_.size() > static_cast<std::size_t>(spinners_.load(std::memory_order_seq_cst)))
      ready_.notify_one();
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

// The fibers' executor: their steps on the blocking pool, their time limits on a timer of the
// timing thread, which does nothing else, so that no other work delays them.
class FiberExecutor final : public fiber::Executor {
 public:
  FiberExecutor(Pool& pool, boost::asio::io_context& io, std::size_t limit)
      : fiber::Executor(limit), pool_(pool), io_(io) {}
  void post(std::move_only_function<void()> fn) override { pool_.post(std::move(fn)); }
  std::move_only_function<void()> post_after(std::chrono::milliseconds after,
                                             std::move_only_function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, after);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
      if (!ec) fn();
    });
    // The timer is the timing thread's: it is cancelled there, and its function goes with it.
    return [timer, io = &io_] { boost::asio::post(*io, [timer] { timer->cancel(); }); };
  }

 private:
  Pool& pool_;
  boost::asio::io_context& io_;
};

// The most fibers alive at once: each stack takes MAPS_PER_STACK of the process's memory maps,
// and the fibers may take half of what vm.max_map_count allows; the rest is for everything else
// (libraries, threads, the allocator, the database).
std::size_t read_max_map_count() {
  std::ifstream in("/proc/sys/vm/max_map_count");
  std::size_t n = 0;
  if (!(in >> n)) return 0;
  return n;
}

constexpr std::size_t kDefaultMaxMapCount = 65530;  // the kernel's own default

std::size_t fiber_limit_for(std::size_t max_map_count) {
  const std::size_t maps = max_map_count ? max_map_count : kDefaultMaxMapCount;
  return std::max<std::size_t>(1, maps / 2 / fiber::MAPS_PER_STACK);
}

// How long the runtime's destruction waits for a fiber that still waits.
constexpr auto kFibersEnd = std::chrono::minutes(1);

// How often the stacks kept beyond the recent peak of fibers are trimmed, and the most unmapped
// at a time (fiber::trim_stacks): a batch takes the pool a few milliseconds, and a crowd of the
// most fibers the maps allow is gone within a few seconds.
constexpr auto kTrimEvery = std::chrono::seconds(1);
constexpr std::size_t kTrimBatch = 4096;

}  // namespace

void name_thread(std::thread& thread, std::string_view name) {
  char kept[16] = {};
  name.copy(kept, sizeof kept - 1);
  (void)::pthread_setname_np(thread.native_handle(), kept);
}

struct Runtime::Impl {
  std::vector<std::unique_ptr<Loop>> contexts;
  std::atomic<std::size_t> turn{0};
  Pool pool;
  std::vector<std::thread> threads;
  // The timing thread: the fibers' time limits, and the tick of the stacks' trim.
  Loop timing;
  std::thread timer;
  boost::asio::steady_timer trim_timer{timing.io};
  const std::size_t max_map_count = read_max_map_count();
  FiberExecutor executor{pool, timing.io, fiber_limit_for(max_map_count)};
  // The transfer threads: each watches the sockets of the transfers given to it.
  std::vector<std::unique_ptr<Loop>> transfers;
  std::vector<std::thread> transfer_threads;
  bool stopped = false;

  // Route bodies wait on the database and on providers: the pool has at least eight threads, so
  // that a few slow calls do not hold up the quick ones, and no more than one a processor beyond
  // that: with twice as many, the quick ones took turns on the cores and the home page answered a
  // third fewer requests.
  Impl(unsigned io_threads, unsigned processors) : pool(std::max(8u, processors)) {
    for (unsigned i = 0; i < io_threads; ++i) contexts.push_back(std::make_unique<Loop>());
    // A few: one person's transfers (their handshakes, their bodies) share a thread with some
    // others' at most, and the processors stay the pages'.
    const unsigned n = std::clamp(processors / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) transfers.push_back(std::make_unique<Loop>());
  }

  // Every kTrimEvery, the pool unmaps a batch of the stacks kept beyond the recent peak.
  void trim_stacks_in_turn() {
    trim_timer.expires_after(kTrimEvery);
    trim_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      pool.post([] { (void)fiber::trim_stacks(kTrimBatch); });
      trim_stacks_in_turn();
    });
  }
};

namespace {

// Runs an I/O thread, whose log lines (one a request) wait in its batch until the handlers ready
// at the time have run, and are then written together.
void run_holding_lines(boost::asio::io_context& io) {
  logging::hold_lines(
      [](void* context) {
        try {
          boost::asio::post(*static_cast<boost::asio::io_context*>(context), [] { logging::flush_held(); });
        } catch (...) {
          logging::flush_held();
        }
      },
      &io);
  io.run();
  logging::stop_holding();
}

}  // namespace

Runtime::Runtime() {
  // Half the processors: the I/O threads only read, write and hand over; with one per processor,
  // they, the pool and the clients on the same machine took turns on every core, and the slowest
  // answers waited for a turn (a 99th percentile of 6 ms instead of 1 to 2).
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(std::max(1u, processors / 2), processors);
  for (auto& c : impl_->contexts)
    name_thread(impl_->threads.emplace_back([io = &c->io] { run_holding_lines(*io); }), "io");
  impl_->trim_stacks_in_turn();
  impl_->timer = std::thread([io = &impl_->timing.io] { io->run(); });
  name_thread(impl_->timer, "timing");
  for (auto& c : impl_->transfers)
    name_thread(impl_->transfer_threads.emplace_back([io = &c->io] { io->run(); }), "transfer");
}

Runtime::~Runtime() {
  stop();
  // The executor and the contexts go, with whatever handlers they still hold.
  impl_.reset();
}

void Runtime::end_fibers() {
  // A waiting fiber is woken by a post to the pool, perhaps by a timer of the timing thread: both
  // must outlive it.
  if (!impl_->executor.wait_until_idle(kFibersEnd)) {
    std::fprintf(stderr, "tallyroom: the runtime ends with %zu fibers still waiting\n", impl_->executor.live());
    std::fflush(stderr);
    std::abort();
  }
}

void Runtime::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // In this order, each step ending what the next would pull from under it:
  // 1. The fibers end.
  end_fibers();
  auto stop = [](Loop& c, std::thread& t) {
    c.guard.reset();
    c.io.stop();
    t.join();
  };
  // 2. The I/O threads stop; what still waits on them is abandoned.
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i) stop(*impl_->contexts[i], impl_->threads[i]);
  // 3. The blocking pool's threads finish what they run and end; what has not started is dropped.
  //    A fiber's last step, or the tail of its last wait (which sets the wait's timer after the
  //    fiber may have gone on and ended elsewhere), may still be running on one of them: both use
  //    the fibers' executor and the timing thread's context, which are still there.
  impl_->pool.stop();
  // 4. The transfer threads and the timing thread stop.
  for (std::size_t i = 0; i < impl_->transfers.size(); ++i) stop(*impl_->transfers[i], impl_->transfer_threads[i]);
  stop(impl_->timing, impl_->timer);
}

boost::asio::io_context& Runtime::io() { return impl_->contexts.front()->io; }

boost::asio::io_context& Runtime::next_io() {
  std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i]->io;
}

void Runtime::spawn_blocking(std::move_only_function<void()> fn) { impl_->pool.post(std::move(fn)); }

bool Runtime::spawn_fiber(std::move_only_function<void()> fn, std::shared_ptr<fiber::Cancel> cancel) {
  return fiber::spawn(impl_->executor, std::move(fn), std::move(cancel));
}

fiber::Executor& Runtime::fibers() { return impl_->executor; }

std::size_t Runtime::fiber_limit() const { return impl_->executor.limit(); }

std::size_t Runtime::max_map_count() const { return impl_->max_map_count; }

std::size_t Runtime::transfer_threads() const { return impl_->transfers.size(); }

std::unique_ptr<runtime::SocketWatch> Runtime::watch_sockets(std::size_t thread,
                                                             runtime::SocketWatch::Handlers handlers) {
  return watch_sockets_on(impl_->transfers.at(thread)->io, std::move(handlers));
}
