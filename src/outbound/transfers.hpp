// The transfers of fibers: requests sent from fibers wait in the multi handles of the runtime's
// transfer threads rather than on a thread of their own (HttpClient::through, http.hpp).
#pragma once

#include <cstddef>
#include <memory>

#include "outbound/http.hpp"

namespace runtime {
class Runtime;
}  // namespace runtime

namespace outbound {

// The bytes of answers that the transfers of fibers may hold together (in flight, and once done
// for as long as their answers are kept), and the connections they may open.
inline constexpr std::size_t kHeldBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kTransferConnections = 128;
inline constexpr std::size_t kOwnerTransfers = 4;  // of an owner that is a person

struct TransferLimits {
  std::size_t held_bytes = kHeldBytes;
  // Connections open at once, all owners together (those in use and the few kept idle for
  // reuse), and transfers in flight of one person (fiber::is_person).
  std::size_t connections = kTransferConnections;
  std::size_t per_owner = kOwnerTransfers;
};

// While one lives, a request that a client given it (HttpClient::through) sends from a fiber of
// its runtime does not hold a thread while it waits: its transfer, set up exactly as any other,
// joins a curl multi handle driven by one of the runtime's transfer threads, and the fiber goes on
// on the blocking pool once the transfer has ended. The transfers of one owner (fiber::owner()) go
// to one thread, the one with the fewest transfers when the owner came, so that one person's
// handshakes and bodies delay a few others' at most. Its name is looked up first by the lookups it
// is given (lookups.hpp) and handed to curl pinned, so that a transfer that ends never waits for a
// lookup; a transfer through a proxy leaves curl's lookup of the proxy's name behind when it ends.
//
// Time: a transfer's time-out is the peer's time, counted from the moment it is sent, its pauses
// for room left out. What it waits for here, its place and room for its answer, it waits for until
// the end of its page's waits (fiber::deadline), or, made outside a page, its own time-out from the
// call; a wait that lasts past that fails with the Busy kind, since no peer kept it waiting.
//
// Descriptors: the transfers in flight have `connections` places in all, shared by where their
// work stands (fiber::holders, then the owner: runtime/shares.hpp). While some are free nobody
// waits, but a person past her own bound (`per_owner`), whose transfers wait for hers to end, in
// the order they came; nothing many may share (an address, a network) has such a bound. Once they
// are all taken, a newcomer takes the place of the newest transfer of the heaviest branch beside
// hers, at the widest level where that branch holds at least two more (that transfer ends with the
// Busy kind), or else waits for a place that frees, which goes to the branch with the fewest in
// flight at each level, the first in turn among equals.
//
// Bytes: the answers' bytes are bounded by `held_bytes`. An answer's first bytes (up to 256 KiB)
// come from a part of the budget kept for small answers; past them, each byte takes room from the
// rest as it arrives (never on the word of an announced length), an owner at most a quarter of it
// but for her oldest transfer, and a transfer that finds none pauses until room comes back to it:
// the oldest first among those whose bytes then fit, none held behind one that does not. Room
// stays taken until the last copy of the answer's `held` goes. The bytes held pass the budget by
// one answer at most, and only when every byte of it is held by transfers that wait for more.
//
// A transfer whose fiber's request is cancelled (fiber::Cancel) ends at once with the Stopped
// kind. Requests sent outside a fiber block their thread as before. The start makes one for the
// life of the App (Outbound); one lives at a time on a runtime. It must go before the runtime and
// the lookups do.
class Transfers {
 public:
  Transfers(runtime::Runtime& runtime, Lookups& lookups, TransferLimits limits = {});
  // Ends the transfers in flight as `cancel` does and returns once none is left.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Ends every transfer in flight or waiting and every name lookup waited for (its lookups) with
  // the Stopped kind, and every one started from now on at once. Returns at once.
  void cancel();
  // The transfers waiting in the multi handles.
  std::size_t in_flight() const;
  // The transfers waiting for their place among those in flight.
  std::size_t waiting() const;
  // The answers' bytes held, in flight and kept, and the transfers paused for room.
  std::size_t held_bytes() const;
  std::size_t paused() const;

 private:
  friend class HttpClient;
  std::shared_ptr<TransferGroup> group_;
};

}  // namespace outbound
