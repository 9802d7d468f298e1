// Name lookups without a thread each: an asynchronous resolver (c-ares) whose queries go out, at
// the pace a name server takes, from one thread of its own, which watches the resolver's few
// sockets and timers and never blocks. A caller waits for its answer as a fiber waits (fiber.hpp),
// up to its limit, counted from the moment it asks; it leaves at once when its request is
// cancelled or the lookups are stopped (the server stops), and the query then ends alone, its
// answer dropped (or is never sent, when the pace had held it back).
// So names that never answer cost a query's memory and no thread, and never hold up another
// lookup, the same person's or anyone else's.
//
// What names that never answer may hold is bounded, in time and in number:
//   - a lookup's tries end within 4.5 s of being sent in all, answered or not
//     (LookupLimits::query_time): it is tried three times, each try given twice the time of the
//     one before, the time of the first (0.64 s against one name server) set by the number of
//     name servers, which each try asks in turn. So its tries end before the 5 s that the guarded
//     fetch waits for it have passed, but for the time a try waits for the pace, with room for the
//     lookup thread to come to it late, and a page that asks again once its wait is over finds the
//     queries of the one before gone.
//   - the lookups under way (handed over and not yet ended, their caller waiting or gone) have a
//     room of all owners' together (LookupLimits::in_all), shared by where each one's work stands
//     (fiber::holders, then its owner: runtime/shares.hpp): while it has places nobody is refused;
//     once it is full, a lookup still waiting for the pace of the heaviest branch beside the
//     newcomer's gives way (at the widest level where that branch holds at least two more), and
//     failing that the newcomer is Busy. A person (fiber::is_person) holds at most her own bound
//     under way; nothing many may share (an address, a network) has one. A lookup refused or let go
//     is not sent: it ends as Busy, which says nothing of the name.
//   - they are sent at the pace a name server takes, counted in what is sent
//     (LookupLimits::per_server_second: every try's queries, A and AAAA, the tries again
//     included; each try asks the first name server first): those the pace holds back wait in
//     their branch's share, the branch with the fewest under way going first at each level (the
//     first in turn among equals), every first try before the tries again, so that a crowd's names
//     never keep a bystander's waiting; one whose caller goes before it is sent is never sent, and
//     one whose limit passes before its first try ends as Busy.
//
// No answer is dropped for want of room: the resolver's sockets take as large a receive buffer as
// the system allows (up to kReceiveBuffer), and a burst of lookups is sent a few dozen at a time,
// the answers that came meanwhile read between them.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/halt.hpp"

namespace lookups {

enum class LookupError : std::uint8_t {
  TimedOut = 0,  // no answer within the limit
  Failed = 1,    // the name does not resolve, or resolves to no address
  Stopped = 2,   // the caller's request was cancelled, or the lookups were stopped
  Busy = 3,      // not asked: no room among the lookups under way, or the caller's own bound
};
constexpr std::optional<base::Halt> halt_of(LookupError e) {
  switch (e) {
    case LookupError::TimedOut: return base::Halt::timed_out;
    case LookupError::Stopped: return base::Halt::stopped;
    case LookupError::Busy: return base::Halt::busy_here;
    case LookupError::Failed: break;
  }
  return std::nullopt;
}

// How long a lookup's tries may last together, from the first send to the end of the last, answered
// or not.
inline constexpr std::chrono::milliseconds kQueryTime{4500};

// The receive buffer the resolver's sockets ask for: room for the answers of every lookup the
// bound lets go at once (two small datagrams each, about a kilobyte apiece as the kernel counts
// them, which grants twice what is asked). The system may grant less (net.core.rmem_max).
inline constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// The lookups under way at once (each asks for both address families: two queries), all owners'
// together, well within the 65,536 ids a resolver's queries take, and a person's: her agenda looks
// up each of her calendars' names at once, a few pages at a time.
inline constexpr std::size_t kLookupsInAll = 8192;
inline constexpr std::size_t kPersonLookups = 64;

// The queries sent a second, at most, every try's and every query of it counted: what one name
// server takes without dropping what comes. Those of a second may go at once.
inline constexpr std::size_t kQueriesPerServerSecond = 1000;

struct LookupLimits {
  std::size_t in_all = kLookupsInAll;
  std::size_t per_owner = kPersonLookups;  // of a person
  std::chrono::milliseconds query_time = kQueryTime;
  std::size_t per_server_second = kQueriesPerServerSecond;  // queries
};

// The resolver's channel on its thread, and the answers kept for a while.
class Lookups {
 public:
  // Starts the thread, asking the name servers of the system's configuration.
  explicit Lookups(LookupLimits limits = {});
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
  // resolver's order, given up on `limit` (the tries themselves end by kQueryTime, or as soon as
  // nobody waits for any query under way); Busy at once, not asked, when the lookups under way have
  // no room for it (counted for fiber::owner() where fiber::holders() stand) or its person holds
  // her bound, Busy when a newcomer took its place before it was sent, and Busy when the limit
  // passed before the pace let it be sent. With `cached`, an answer is kept for 60 s and given to
  // later cached lookups of the same host and port without asking again.
  std::expected<std::vector<std::string>, LookupError> look_up(const std::string& host, std::uint16_t port,
                                                               std::chrono::milliseconds limit, bool cached = false);

  // Ends the lookups waited for now with Stopped, and makes every later one end so at once,
  // until `resume`.
  void stop();
  void resume();
  // Stops for good: ends the waits under way with Stopped and every later one at once, then ends
  // the resolver's queries and joins its thread. Once; later calls do nothing.
  void close();

  // The lookups under way, sent or held back by the pace, waited for or not, and those whose
  // caller waits for one.
  std::size_t asked() const;
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lookups
