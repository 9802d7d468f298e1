// Who holds the server's connections: how many it may keep open, each client's share of them,
// and which connection a newcomer pushes out when they are all taken: one that waits for its next
// request, nothing of which has come ("idle" here), never one on which a request has begun to come.
// Bookkeeping only: the server unit accepts, closes and answers; nothing here touches a socket or
// reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // Connections of one address other than loopback (a proxy on another machine is one
    // address), and of all such addresses together. Loopback, where the host app's web view
    // and the local browser connect, has no share of its own: every local client comes from the
    // same address, so a share would not tell the app from any other local program; instead the
    // others together never take the last quarter, which stays loopback's.
    std::size_t per_client = 0;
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
    std::string address;  // as text, an IPv4-mapped IPv6 address as its IPv4 form
    bool loopback = false;
  };

  explicit Crowd(Caps caps);
  const Caps& caps() const { return caps_; }

  // A new connection: admitted, perhaps once the idle connections named in `close` are let go
  // (oldest idle first: those of its own address when it is over its share, else any), or
  // refused when no idle connection can make room. An admitted connection counts as idle until
  // `busy`. The connections in `close` no longer count: their owner closes them (answering
  // the busy 503 to one whose request had begun to come).
  struct Admission {
    bool admitted = false;
    std::vector<Id> close;
  };
  Admission admit(Id id, const Peer& peer);
  // The connection waits for a request (before its first, or between two): it may be let go for
  // a newcomer, in the order it began to wait, until something of the request comes. False when
  // it no longer counts (it was let go): it should close.
  bool idle(Id id);
  // Something of a request has come: it is not let go until it is idle again. False when it no
  // longer counts.
  bool busy(Id id);
  // The connection has closed (whether or not it still counted).
  void leave(Id id);

  // Connections counted, all clients together.
  std::size_t held() const { return held_.size(); }

 private:
  // The idle order is the order in which connections began to wait, so a connection that begins
  // to wait joins its end: each order is a list threaded through the connections themselves,
  // which joining and leaving change without allocating, whatever the number held.
  struct Held;
  struct Link {
    Held* older = nullptr;
    Held* newer = nullptr;
  };
  struct Order {
    Held* oldest = nullptr;
    Held* newest = nullptr;
  };
  struct Address {
    std::size_t count = 0;
    Order idle;
  };
  struct Held {
    Id id = 0;
    bool loopback = false;
    bool idle = false;
    // Its entry in addresses_, other than loopback.
    std::pair<const std::string, Address>* address = nullptr;
    Link all;     // in idle_all_
    Link remote;  // in idle_remote_
    Link own;     // in its address's idle order
  };

  static void join(Order& order, Held& h, Link Held::*link);
  static void part(Order& order, Held& h, Link Held::*link);
  // Lets go of the oldest idle connection of `from` (an idle order), into `close`; false when
  // it has none.
  bool let_go_oldest(const Order& from, std::vector<Id>& close);
  void forget(Id id);
  void start_idling(Held& h);
  void stop_idling(Held& h);

  Caps caps_;
  // The entries of unordered maps stay where they are while others come and go: the orders and
  // Held::address point to them.
  std::unordered_map<Id, Held> held_;
  std::unordered_map<std::string, Address> addresses_;  // those other than loopback
  std::size_t remote_held_ = 0;
  Order idle_all_;
  Order idle_remote_;
};

}  // namespace server
