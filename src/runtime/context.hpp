// The runtime handed down. `main` makes one for each command that builds the App (serve with its
// runtime, seed and jobs without: With), and a test makes its own. The start (boot::build) makes
// the outbound part from it (outbound::Outbound: the client, the transfers and the resolver on the
// runtime and the lookups, or the lookups alone when it has no runtime) and gives both to the App;
// `main` hands the same context to the server (server::serve), which runs on its runtime. It owns
// the threads work runs on: the runtime (I/O threads, the blocking pool and its fibers, the timing
// and transfer threads; runtime.hpp names what may run on each), the lanes and the name lookups
// (whose name servers are the system's unless the start, or a test, gives others: use_servers).
// Nothing of it is installed for the whole process: whoever needs a part is given the context, or
// the part.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "runtime/lanes.hpp"
#include "runtime/lookups.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

class Context {
 public:
  struct Sizes {
    // Threads of each lane.
    std::size_t lane_threads = lanes::half_of_processors();
  };
  // What a context starts: everything (for the server), or all but the runtime: the lanes' threads
  // and the lookup thread, for modules called directly, outside any fiber (the `seed` and `jobs`
  // commands, most tests).
  enum class With : bool { Runtime, NoRuntime };

  explicit Context(With with = With::Runtime);
  Context(With with, Sizes sizes);
  // As stop.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Requires: a context made With::Runtime.
  Runtime& runtime();
  bool has_runtime() const { return runtime_ != nullptr; }
  // Password hashing, in turn by the client a request comes from (auth.hpp).
  lanes::Lane& hashing() { return hashing_; }
  // How much password hashing may wait for the hashing lane in each of its classes (auth.cpp):
  // what waiting costs allows. A waiting login holds its connection, its request and the stack its
  // fiber has used (some 40 KiB): at most kHashingRoom (some 80 MB), and, once a server has said
  // how many connections it keeps, a quarter of them, so that logins waiting for their turn never
  // hold every connection. Past it, a newcomer takes the place of the login that gives way
  // (lanes::Lane::Turn), or is told the server is busy.
  static constexpr std::size_t kHashingRoom = 2048;
  std::size_t hashing_room() const { return hashing_room_.load(std::memory_order_relaxed); }
  // A server's connection cap: a quarter of it at most waits in each class, at least one.
  void hold_hashing_within(std::size_t connections);
  // Reading calendars' texts, in turn by owner (calendars/fetch.cpp).
  lanes::Lane& reading() { return reading_; }
  lookups::Lookups& lookups() { return lookups_; }

  // Stops and joins the parts, each before what it still needs: first the fibers end (they may
  // wait on a lane, a lookup, the pool or the timing thread); then the lookups close (their waits
  // end, then their queries, and their thread is joined); then the lanes stop (what waits is
  // dropped, what runs finishes) and their threads are joined; last the runtime's threads stop, in
  // the order Runtime::stop states. Once; later calls do nothing. Nothing may be given to the
  // context afterwards.
  void stop();

 private:
  std::unique_ptr<Runtime> runtime_;
  lanes::Lane hashing_;
  lanes::Lane reading_;
  lookups::Lookups lookups_;
  std::atomic<std::size_t> hashing_room_{kHashingRoom};
  bool stopped_ = false;
};

}  // namespace runtime
