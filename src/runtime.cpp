#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fiber.hpp"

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

// The fibers' executor: their steps on the blocking pool, their time limits on a timer of the
// watching thread.
class FiberExecutor final : public fiber::Executor {
 public:
  FiberExecutor(Pool& pool, boost::asio::io_context& io) : pool_(pool), io_(io) {}
  void post(std::move_only_function<void()> fn) override { pool_.post(std::move(fn)); }
  void post_after(std::chrono::milliseconds after, std::move_only_function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, after);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) mutable { fn(); });
  }

 private:
  Pool& pool_;
  boost::asio::io_context& io_;
};

// The sockets and the timer of one driver, on the watching thread. A socket is watched through a
// descriptor object that never owns it: released, never closed. Waits still pending when a socket
// is forgotten, or its number given to another, find a different id and do nothing.
class Watched : public std::enable_shared_from_this<Watched> {
 public:
  Watched(boost::asio::io_context& io, SocketWatch::Handlers handlers)
      : io_(io), handlers_(std::move(handlers)), timer_(io) {}

  boost::asio::io_context& io() { return io_; }

  void watch(int fd, int events) {
    if (closed_) return;
    auto& slot = sockets_[fd];
    if (!slot) {
      slot = std::make_unique<Socket>(io_);
      slot->id = ++ids_;
      boost::system::error_code ec;
      slot->descriptor.assign(fd, ec);
      if (ec) {
        // Not watchable: its owner hears of it as a failure, on a turn of its own.
        boost::asio::post(io_, [self = shared_from_this(), fd, id = slot->id] {
          if (self->live(fd, id)) self->handlers_.ready(fd, SocketWatch::Failed);
        });
        slot->broken = true;
      }
    }
    slot->wanted = events;
    arm(fd, *slot);
  }

  void forget(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    release(*it->second);
    sockets_.erase(it);
  }

  void set_timer(std::optional<std::chrono::milliseconds> after) {
    if (closed_) return;
    ++timer_turn_;
    timer_.cancel();
    if (!after) return;
    timer_.expires_after(*after);
    timer_.async_wait([self = shared_from_this(), turn = timer_turn_](const boost::system::error_code& ec) {
      if (ec || self->closed_ || turn != self->timer_turn_) return;
      self->handlers_.timer();
    });
  }

  // Forgets everything; no handler runs after it.
  void close() {
    closed_ = true;
    for (auto& [fd, socket] : sockets_) release(*socket);
    sockets_.clear();
    timer_.cancel();
    handlers_ = {};
  }

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    std::uint64_t id = 0;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool broken = false;
  };

  static void release(Socket& s) {
    if (s.broken) return;
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
    (void)s.descriptor.release();
  }

  bool live(int fd, std::uint64_t id) const {
    auto it = sockets_.find(fd);
    return !closed_ && it != sockets_.end() && it->second->id == id;
  }

  void arm(int fd, Socket& s) {
    if (s.broken) return;
    using wait = boost::asio::posix::stream_descriptor::wait_type;
    if ((s.wanted & SocketWatch::Readable) && !s.reading) {
      s.reading = true;
      s.descriptor.async_wait(wait::wait_read, [self = shared_from_this(), fd, id = s.id](const boost::system::error_code& ec) {
        self->on_wait(fd, id, SocketWatch::Readable, ec);
      });
    }
    if ((s.wanted & SocketWatch::Writable) && !s.writing) {
      s.writing = true;
      s.descriptor.async_wait(wait::wait_write, [self = shared_from_this(), fd, id = s.id](const boost::system::error_code& ec) {
        self->on_wait(fd, id, SocketWatch::Writable, ec);
      });
    }
  }

  void on_wait(int fd, std::uint64_t id, int which, const boost::system::error_code& ec) {
    if (!live(fd, id)) return;
    Socket& s = *sockets_[fd];
    (which == SocketWatch::Readable ? s.reading : s.writing) = false;
    if (ec == boost::asio::error::operation_aborted || !(s.wanted & which)) return;
    handlers_.ready(fd, ec ? SocketWatch::Failed : which);
    // The handler may have forgotten the socket, or changed what it waits for; after a failure
    // its owner says again what it wants.
    if (ec || !live(fd, id)) return;
    arm(fd, *sockets_[fd]);
  }

  boost::asio::io_context& io_;
  SocketWatch::Handlers handlers_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_turn_ = 0;
  std::unordered_map<int, std::unique_ptr<Socket>> sockets_;
  std::uint64_t ids_ = 0;
  bool closed_ = false;
};

class Watcher final : public SocketWatch {
 public:
  Watcher(boost::asio::io_context& io, Handlers handlers) : watched_(std::make_shared<Watched>(io, std::move(handlers))) {}
  ~Watcher() override {
    auto watched = watched_;
    auto& io = watched->io();
    if (io.get_executor().running_in_this_thread() || io.stopped()) {
      watched->close();
      return;
    }
    std::promise<void> closed;
    auto done = closed.get_future();
    boost::asio::post(io, [watched, &closed] {
      watched->close();
      closed.set_value();
    });
    done.wait();
  }
  void post(std::move_only_function<void()> fn) override { boost::asio::post(watched_->io(), std::move(fn)); }
  void watch(int fd, int events) override { watched_->watch(fd, events); }
  void forget(int fd) override { watched_->forget(fd); }
  void set_timer(std::optional<std::chrono::milliseconds> after) override { watched_->set_timer(after); }

 private:
  std::shared_ptr<Watched> watched_;
};

}  // namespace

struct Runtime::Impl {
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> turn{0};
  Pool pool;
  std::vector<std::thread> threads;
  // The watching thread: outbound transfers' sockets and the fibers' time limits.
  Context watching;
  std::thread watcher;
  FiberExecutor executor{pool, watching.io};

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
  impl_->watcher = std::thread([io = &impl_->watching.io] { io->run(); });
}

Runtime::~Runtime() {
  for (auto& c : impl_->contexts) {
    c->guard.reset();
    c->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->watching.guard.reset();
  impl_->watching.io.stop();
  impl_->watcher.join();
  impl_.reset();  // the pool joins its threads
}

boost::asio::io_context& Runtime::io() { return impl_->contexts.front()->io; }

boost::asio::io_context& Runtime::next_io() {
  std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i]->io;
}

void Runtime::spawn_blocking(std::move_only_function<void()> fn) { impl_->pool.post(std::move(fn)); }

void Runtime::spawn_fiber(std::move_only_function<void()> fn) { fiber::spawn(impl_->executor, std::move(fn)); }

fiber::Executor& Runtime::fibers() { return impl_->executor; }

std::unique_ptr<SocketWatch> Runtime::watch_sockets(SocketWatch::Handlers handlers) {
  return std::make_unique<Watcher>(impl_->watching.io, std::move(handlers));
}
