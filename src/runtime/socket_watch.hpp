// The socket watch: readiness of descriptors that someone else owns, and one timer, on one
// thread of the runtime (a transfer thread, Runtime::watch_sockets). The network types stay behind
// this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace runtime {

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

}  // namespace runtime

// A watcher of sockets whose handlers run on the one thread that runs `io`. Its destruction, from
// any thread, forgets every descriptor and the timer and returns once no handler runs or will run.
std::unique_ptr<runtime::SocketWatch> watch_sockets_on(boost::asio::io_context& io,
                                                       runtime::SocketWatch::Handlers handlers);
