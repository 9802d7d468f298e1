// Shares of what is scarce: the one rule of every bound on something the server shares between
// people (the lanes' rooms, the pages under way, the name lookups and the pace of the name
// servers, the transfers' places, the connections). Each of those keeps the pieces it holds (a
// login waiting for its hashing, a page under way, a connection) in a Shares, each piece at its
// place (Place) on a path of branches, the widest first, ending with its key:
//
//   the networks of the address it comes from and the address (domain::address::share_path: an
//   IPv6 /32, /48, /56, /64, the address; an IPv4 /16, /24, the address; a trusted proxy's client
//   in place of the proxy), then whose it is (an account, a device cookie, or the client itself).
//
// What one person alone holds (her session, her account, her device cookie) may be given a fixed
// cap by its owner; what many people share (an address, a network, a proxy's clients) never is:
// it gets a share under contention. While the owner has room, nobody is refused, or kept waiting,
// for what others of her network hold. When it is full, a newcomer takes the place of the piece
// that gives way (giving_way): compare, from the widest level down, the newcomer's branch with
// the heaviest other branch beside it (the one holding the most pieces); at the first level where
// that one holds at least two more than hers, its newest piece gives way (within it, that of its
// heaviest branch, and so on down). So a branch's only piece never goes for a newcomer while the
// newcomer's own branch is as heavy, and a newcomer whose own branch is the heaviest takes no one's
// place: the owner makes her wait or tells her it is busy. A churn of branches that hold one piece
// each therefore pushes nobody out, while a network that holds more than its share gives way to
// every other however many addresses, accounts or sub-networks it spreads over.
//
// Pieces also take turns (next, leave(served)): one piece of each branch at the widest level per
// round, within it one of each of its branches, and so on down to a key's pieces, in the order they
// came; a branch goes to the back of its turns each time one of its pieces is served. So a network
// that asks for a great deal delays itself, not the others, whatever the keys it has inside. What
// waits for something that others already hold (a place, the pace of a name server) may instead go
// lightest first (next_lightest): the branch that holds the least of it goes first.
//
// Joining is all or nothing: every allocation a piece needs is made when its place is reserved
// (reserve), which fails (std::bad_alloc) leaving the shares as they were; joining, leaving and
// every choice afterwards allocate nothing and cannot fail.
//
// Not safe to share between threads by itself: its owner keeps it under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace shares {

namespace detail {
struct Branch;
}  // namespace detail

// A piece's place in a Shares: a member of the piece (its owner finds the piece from it). Reserved,
// then joined, then left; it may be reserved again afterwards.
class Place {
 public:
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // Requires: neither reserved nor joined (a fault checked in debug builds).
  ~Place();

  bool reserved() const { return leaf_ != nullptr; }
  bool joined() const { return joined_; }
  // It may give way to a newcomer (Shares::giving_way).
  bool movable() const { return movable_; }

 private:
  friend class Shares;
  friend struct detail::Branch;
  detail::Branch* leaf_ = nullptr;  // its key's branch, from its reservation on
  bool joined_ = false;
  bool movable_ = false;
  // Among its key's pieces in the order they came (turns), and, while movable, among its movable
  // pieces in the order they became so.
  Place* before_ = nullptr;
  Place* after_ = nullptr;
  Place* older_movable_ = nullptr;
  Place* newer_movable_ = nullptr;
};

class Shares {
 public:
  Shares();
  // Requires: no place reserved or joined.
  ~Shares();
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // Reserves the place of a piece at `levels`, then `key`: the branches it needs are made now, and
  // kept (with every allocation joining takes) until it leaves or the reservation is released.
  // Throws std::bad_alloc when they cannot be made, leaving the shares as they were.
  // Requires: `place` neither reserved nor joined.
  void reserve(Place& place, std::span<const std::string> levels, std::string_view key);
  // Drops a reservation that never joined.
  // Requires: reserved, not joined.
  void release(Place& place) noexcept;

  // The piece joins: it counts in each branch of its path, takes its turn behind its key's others,
  // and may give way when `movable`.
  // Requires: reserved, not joined.
  void join(Place& place, bool movable) noexcept;
  // The piece leaves (it was `served`: each of its branches that still holds pieces goes to the
  // back of its turns), and its reservation goes with it.
  // Requires: joined.
  void leave(Place& place, bool served = false) noexcept;
  // The piece may give way from now on, or not. One that becomes movable counts as the newest of
  // its key's movable pieces.
  // Requires: joined.
  void set_movable(Place& place, bool movable) noexcept;

  // The piece whose turn is next; none when none has joined.
  Place* next() const noexcept;
  // The piece whose turn is next among those of the lightest branches as `by` counts them (the
  // same paths in another Shares: what is under way while these wait): at each level, the branch
  // in turn holding the fewest pieces in `by` (the first in turn among equals), down to its key's
  // oldest piece. So a bystander who holds little goes before a crowd that holds much, and a crowd's
  // branches take turns among themselves. None when none has joined.
  Place* next_lightest(const Shares& by) const noexcept;

  // The piece that gives way for a newcomer at `levels`, then `key` (see atop this file), among
  // those that share the newcomer's first `within` levels: its newest movable piece of the heaviest
  // branch beside the newcomer's at the widest level where that branch holds at least two more.
  // None when no branch does (or none of its pieces may give way).
  Place* giving_way(std::span<const std::string> levels, std::string_view key, std::size_t within = 0) const noexcept;

  // The pieces joined, in all, and those of `key` at `levels`.
  std::size_t size() const noexcept;
  std::size_t holding(std::span<const std::string> levels, std::string_view key) const noexcept;
  // The branches at the widest level that hold pieces: those that take turns at the top.
  std::size_t holders() const noexcept;
  // The turns of a round of `place`'s: at each level of its path, one turn of every branch beside
  // its own that holds pieces, within each of its own branch's turns. So its key comes round once
  // in that many turns while the others keep asking: a network holding many addresses gives each
  // of them a turn in as many of its own.
  // Requires: joined.
  std::size_t round_of(const Place& place) const noexcept;

 private:
  std::unique_ptr<detail::Branch> root_;
  std::uint64_t made_ = 0;  // branches made so far: the order in which they were
};

}  // namespace shares
