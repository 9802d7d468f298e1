// The process runtime: I/O threads (one per two processors), a pool for blocking work that also
// runs the fibers (fiber.hpp), a thread that keeps the fibers' time limits, and a few threads that
// watch the sockets of outbound transfers. The network types stay behind this header; only the
// server unit reaches them. The context (context.hpp) owns a runtime beside the lanes and the
// name lookups, and hands them down.
//
// Each kind of thread of the process, with the name it goes by (`top -H`, `ps -L -o comm`), and
// what may run on it:
//
// | Thread "name" (owner)          | Runs                                  | Never                                   |
// |--------------------------------|---------------------------------------|-----------------------------------------|
// | I/O "io" (Runtime, ½ per cpu)  | a connection's reads, writes, parsing | a blocking call: database, hashing,     |
// |                                | and hand-overs; listeners, SIGINT;    | name lookup, remote request, a fiber    |
// |                                | quick handlers only                   | wait; a strand (each has its own)       |
// | blocking pool "blocking pool"  | route bodies on fibers; blocking work | long processor work (the lanes'); a     |
// | (Runtime)                      | (spawn_blocking: the job worker for   | name lookup (the lookups'); a busy wait |
// |                                | the life of the process, the sweeps); |                                         |
// |                                | the trim of the fibers' kept stacks   |                                         |
// | fiber (on the pool, no thread  | a route body; waits (fiber::wait) for | the database lock (HeldLock) or any     |
// | of its own)                    | lanes, lookups, gates, transfers; the | mutex held across a wait; thread_local  |
// |                                | database lock for one synchronous     | state kept across one; a wait in a      |
// |                                | unit between waits                    | catch block or a destructor of a throw  |
// | timing "timing" (Runtime, one) | the fibers' time limits, the stacks'  | anything else                           |
// |                                | trim handed to the pool each second:  |                                         |
// |                                | quick wakes                           |                                         |
// | transfer "transfer" (Runtime,  | the curl multi handles of             | a blocking call, a name lookup (names   |
// | 2 to 4)                        | outbound::Transfers, one handler at a | are looked up before), the database     |
// |                                | time per thread (SocketWatch)         |                                         |
// | lane "hashing", "reading"      | long processor work handed to a lane  | a fiber wait, a remote request, the     |
// | (Context; ½ per cpu each)      | (password hashes, calendar texts), in | database: what the work needs is read   |
// |                                | turn by key; may block (a pace)       | before it is handed over                |
// | lane keeper "hashing keeper",  | letting go of the work that waited    | anything else                           |
// | "reading keeper" (one a lane)  | past its limit: quick wakes           |                                         |
// | lookup "lookup" (Context's     | the resolver's sockets and timers     | anything else: it never blocks          |
// | Lookups, one)                  | (c-ares): every query at once         |                                         |
// | main (the program's name)      | the command; `serve` waits there for  | work of the server's own                |
// |                                | the server to end                     |                                         |
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "runtime/socket_watch.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace fiber {
class Cancel;
class Executor;
}  // namespace fiber

// Names a thread as the table above does, as its owner starts it: the first 15 bytes of `name`,
// what the system keeps.
void name_thread(std::thread& thread, std::string_view name);

namespace runtime {

class Runtime {
 public:
  // Starts the I/O threads, the blocking pool, the timing thread and the transfer threads. The
  // fibers alive at once are bounded by the memory maps their stacks take (vm.max_map_count); the
  // stacks kept beyond the recent peak of fibers are trimmed every second (fiber::trim_stacks).
  Runtime();
  // As stop.
  ~Runtime();
  Runtime(const Runtime&) = delete;

  // Waits for the fibers still alive to end (their wakes would otherwise run on freed threads);
  // one that has not ended within a minute ends the process with a message. What they wait on
  // (the lanes, the lookups, the transfers) must still be there.
  void end_fibers();
  // Ends the fibers (end_fibers), then stops the threads in the order stop() in runtime.cpp
  // states: the I/O threads, abandoning what still runs on them; the blocking pool, waiting for
  // what runs (the last steps of fibers among it) and dropping what has not started; the transfer
  // threads; the timing thread. Once; later calls do nothing.
  void stop();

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

}  // namespace runtime
