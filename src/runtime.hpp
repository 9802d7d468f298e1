// The process runtime: I/O threads (one per two processors) and a pool for blocking work.
// The network types stay behind this header; only the server unit reaches them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

class Runtime {
 public:
  // Starts the I/O threads and the blocking pool.
  Runtime();
  // Stops the I/O threads and abandons what still runs on them; waits for the blocking work that
  // runs, and drops what has not started.
  ~Runtime();
  Runtime(const Runtime&) = delete;

  // The first I/O context: listeners, signals.
  boost::asio::io_context& io();
  // The I/O context for a new connection, in turn. Each I/O thread runs a context of its own, so
  // a connection's handlers never meet another thread's and need no strand.
  boost::asio::io_context& next_io();
  // Runs a function on the blocking pool.
  void spawn_blocking(std::move_only_function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
