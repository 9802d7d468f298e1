// Name lookups without a thread each: an asynchronous resolver (c-ares) whose queries all go out
// at once from one thread of its own, which watches the resolver's few sockets and timers and
// never blocks. A caller waits for its answer as a fiber waits (fiber.hpp), up to its limit,
// counted from the moment its query is sent; it leaves at once when its request is cancelled or
// the lookups are stopped (the server stops), and the query then ends alone within the resolver's
// own time-outs, its answer dropped. So names that never answer cost a query's memory and no
// thread, and never hold up another lookup, the same person's or anyone else's.
//
// Names are read from the hosts file first, then asked of the name servers: the system's
// configuration (resolv.conf), or the servers the lookups were given (use_servers). Nothing
// here judges the addresses that come back: the callers do (calendar_fetch.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace adapters {

enum class LookupError : std::uint8_t {
  TimedOut = 0,  // no answer within the limit
  Failed = 1,    // the name does not resolve, or resolves to no address
  Stopped = 2,   // the caller's request was cancelled, or the lookups were stopped
};

// The resolver's channel on its thread, and the answers kept for a while.
class Lookups {
 public:
  // Starts the thread, asking the name servers of the system's configuration.
  Lookups();
  // As close.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Asks these name servers from now on instead of the system's: "address[:port]" entries
  // separated by commas, an IPv6 address in brackets when it has a port ("127.0.0.1:5353",
  // "[::1]:53"). False, and nothing changed, when the text does not read so, or when queries are
  // under way (the resolver changes servers only between them): call it before asking.
  bool use_servers(std::string_view servers);

  // The addresses of `host` (a name, never an IP literal; IPv6 ones without brackets) in the
  // resolver's order, given up on `limit` after the query is sent. With `cached`, an answer is
  // kept for 60 s and given to later cached lookups of the same host and port without asking
  // again.
  std::expected<std::vector<std::string>, LookupError> look_up(const std::string& host, std::uint16_t port,
                                                               std::chrono::milliseconds limit, bool cached = false);

  // Ends the lookups waited for now with Stopped, and makes every later one end so at once,
  // until `resume`.
  void stop();
  void resume();
  // Stops for good: ends the waits under way with Stopped and every later one at once, then ends
  // the resolver's queries and joins its thread. Once; later calls do nothing.
  void close();

  // The queries the resolver has under way, waited for or not, and the lookups whose caller
  // waits for one.
  std::size_t asked() const;
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace adapters
