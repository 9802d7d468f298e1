// Who holds the server's connections: how many it may keep open, and which connection a
// newcomer takes the place of when they are all taken. They are shared by where each comes from
// (runtime/shares.hpp: the networks of its address, the widest first, then the address; the
// machine's own clients, on loopback, apart from all others): a newcomer from another branch takes
// the place of the newest connection whose request is not whole of the heaviest branch beside its
// own, at the widest level where that branch holds at least two more connections than the
// newcomer's; a branch's only connection, and every connection whose request has come whole, keep
// their places. Failing that, a newcomer takes the place of its own address's oldest idle
// connection (one that waits for its next request, nothing of which has come); else it is refused.
// Bookkeeping only: the server unit accepts, closes and answers; nothing here touches a socket or
// reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/shares.hpp"

namespace server {

class Crowd {
 public:
  // The bounds, all set from the process's descriptor limit at start and the descriptors it held
  // then.
  struct Caps {
    std::size_t descriptors = 0;  // the limit they were set from
    std::size_t held = 0;         // held when they were set: the database's, the runtime's, the log's
    // Open connections, every client together: below the limit by what was held and a quarter of
    // it besides, so that the database, the runtime, the transfers to remote servers, the stored
    // audio and the refusals still find descriptors when the connections have taken all theirs.
    std::size_t connections = 0;
    // Connections of all addresses other than loopback together. Loopback, where the host app's
    // web view and the local browser connect, keeps the last quarter: every local client comes
    // from the machine itself, whom the server serves.
    std::size_t remote = 0;
    // Refusals answered at once, each holding its descriptor while it writes the busy answer.
    std::size_t refusals = 0;
    // Connections to remote servers that the route bodies' transfers open at once
    // (outbound::TransferLimits): half of what the connections leave.
    std::size_t transfers = 0;
  };
  // The caps for a descriptor limit (RLIMIT_NOFILE's soft limit; above 2^20 counts as 2^20) of a
  // process that holds `held` descriptors (which the connections leave it). The transfers and
  // refusals follow from the limit alone.
  static Caps caps_for(std::uint64_t descriptor_limit, std::uint64_t held = 0);
  // The caps for the descriptor limit the process was given (1024 when it cannot be read).
  static Caps caps_of_process(std::uint64_t held = 0);
  // How many descriptors the process holds now (0 when that cannot be read).
  static std::uint64_t descriptors_held();

  using Id = std::uint64_t;
  struct Peer {
    // Where its address stands (domain::address::share_path): its networks, the widest first,
    // then the address itself (as text, an IPv4-mapped IPv6 address as its IPv4 form).
    std::vector<std::string> path;
    bool loopback = false;
  };

  explicit Crowd(Caps caps);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  const Caps& caps() const { return caps_; }

  // A new connection: admitted, perhaps once the connection named in `close` is let go (see atop
  // this file), or refused when none gives way. An admitted connection counts as idle until
  // `reading`. The connections in `close` no longer count: their owner closes them (answering the
  // busy 503, or 408 once past its body's time, to one whose request had begun to come). Throws
  // std::bad_alloc, leaving the crowd as it was, when the newcomer's place cannot be made.
  struct Admission {
    bool admitted = false;
    std::vector<Id> close;
  };
  Admission admit(Id id, const Peer& peer);
  // The connection waits for a request (before its first, or between two): it may be let go for
  // a newcomer. False when it no longer counts (it was let go): it should close.
  bool idle(Id id);
  // Something of a request has come, not yet all of it: it may still be let go for a newcomer of
  // another branch. False when it no longer counts.
  bool reading(Id id);
  // Its request has come whole (its route runs, or its answer is written): it keeps its place until
  // it is idle again. False when it no longer counts.
  bool whole(Id id);
  // The connection has closed (whether or not it still counted).
  void leave(Id id);

  // Connections counted, all clients together.
  std::size_t held() const { return held_.size(); }

 private:
  // The idle order of an address is the order in which its connections began to wait, so a
  // connection that begins to wait joins its end: a list threaded through the connections
  // themselves, which joining and leaving change without allocating, whatever the number held.
  struct Held;
  struct Order {
    Held* oldest = nullptr;
    Held* newest = nullptr;
  };
  struct Address {
    std::size_t count = 0;
    Order idle;
  };
  enum class State : std::uint8_t { Idle, Reading, Whole };
  struct Held : shares::Place {
    Id id = 0;
    bool loopback = false;
    State state = State::Whole;
    std::pair<const std::string, Address>* address = nullptr;  // its entry in addresses_
    bool idling = false;                                       // in its address's idle order
    Held* older = nullptr;
    Held* newer = nullptr;
  };

  // Where a connection from `peer` stands in the shares: the machine's own or another's, then its
  // address's networks; its key the address.
  static std::vector<std::string> levels_of(const Peer& peer);
  void set_state(Held& h, State state);
  void forget(Id id);

  Caps caps_;
  // The entries of unordered maps stay where they are while others come and go: the orders and
  // Held::address point to them.
  std::unordered_map<Id, Held> held_;
  std::unordered_map<std::string, Address> addresses_;
  shares::Shares shares_;
  std::size_t remote_held_ = 0;
};

}  // namespace server
