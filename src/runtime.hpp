// The process runtime: I/O threads (one per two processors), a pool for blocking work that also
// runs the fibers (fiber.hpp), a thread that keeps the fibers' time limits, and a few threads that
// watch the sockets of outbound transfers. The network types stay behind this header; only the
// server unit reaches them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace fiber {
class Cancel;
class Executor;
}  // namespace fiber

// Readiness of descriptors that someone else owns and closes, and one timer: what a driver of
// many sockets (the HTTP client's transfers) needs of an event loop. Everything happens on the
// watching thread: the handlers run there one at a time, and watch, forget and set_timer may be
// called only there (from a handler, or from a function given to post).
class SocketWatch {
 public:
  enum : int { Readable = 1, Writable = 2, Failed = 4 };
  struct Handlers {
    std::function<void(int fd, int events)> ready;  // Readable, Writable, or Failed
    std::function<void()> timer;                    // the timer has expired
  };
  virtual ~SocketWatch() = default;
  // Runs fn on the watching thread; from any thread.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Watches fd for Readable, Writable or both, replacing the earlier wish; the descriptor stays
  // its owner's. A wish goes on until changed: after each `ready` it is watched again. The owner
  // may close a descriptor before it forgets it, and its number may then be given to a new
  // socket: a number watched again is told from the socket it was by the socket's identity.
  virtual void watch(int fd, int events) = 0;
  // Stops watching fd, before or after its owner closed it.
  virtual void forget(int fd) = 0;
  // Calls the timer handler once `after` has passed, replacing the earlier setting; nothing stops it.
  virtual void set_timer(std::optional<std::chrono::milliseconds> after) = 0;
};

class Runtime {
 public:
  // Starts the I/O threads, the blocking pool, the timing thread and the transfer threads. The
  // fibers alive at once are bounded by the memory maps their stacks take (vm.max_map_count).
  Runtime();
  // Waits for the fibers still alive to end (their wakes would otherwise run on freed threads);
  // one that has not ended within a minute ends the process with a message. Then stops the
  // I/O threads and abandons what still runs on them; waits for the blocking work that runs
  // (the last steps of fibers among it), and drops what has not started; then stops the transfer
  // and timing threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;

  // The first I/O context: listeners, signals.
  boost::asio::io_context& io();
  // The I/O context for a new connection, in turn. Each I/O thread runs a context of its own, so
  // a connection's handlers never meet another thread's and need no strand.
  boost::asio::io_context& next_io();
  // Runs a function on the blocking pool.
  void spawn_blocking(std::move_only_function<void()> fn);
  // Runs a function on a new fiber whose steps the blocking pool takes: it holds a thread only
  // while it runs, not while it waits (fiber.hpp); its waits end early when `cancel` is
  // cancelled. False when no fiber can be had (fiber::spawn): the function is dropped.
  [[nodiscard]] bool spawn_fiber(std::move_only_function<void()> fn, std::shared_ptr<fiber::Cancel> cancel = {});
  // The blocking pool as the fibers' executor; their time limits are kept by the timing thread.
  fiber::Executor& fibers();
  // The most fibers alive at once, and the vm.max_map_count it was taken from (0 when unread).
  std::size_t fiber_limit() const;
  std::size_t max_map_count() const;
  // The threads that watch the sockets of transfers: a few, fewer than the processors.
  std::size_t transfer_threads() const;
  // A watcher of sockets for a driver, on transfer thread `thread` (below transfer_threads()).
  // Its destruction, from any thread, forgets every descriptor and the timer and returns once no
  // handler runs or will run.
  std::unique_ptr<SocketWatch> watch_sockets(std::size_t thread, SocketWatch::Handlers handlers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
