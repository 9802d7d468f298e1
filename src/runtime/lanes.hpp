// Lanes: threads of their own for work that holds a processor for long (hashing a password,
// reading a calendar's text), so that the blocking pool, which takes every page's steps, always
// has a thread for a page however much of that work is asked for at once.
//
// A lane has fewer threads than the machine has processors. Work waiting for one of them takes
// its turn by where it stands among those who share the lane (runtime/shares.hpp): one piece of
// each network at the widest level per round, within it one of each of its networks, and so on
// down to its key's pieces (the client a request comes from, the owner), so a holder that asks for
// a great deal delays itself, not the others, however many addresses or keys it has. A caller may
// also bound how much of its key waits at once (for a key one person alone holds), the room of
// all that waits (in which a newcomer takes the place of the piece that gives way), and how long
// it waits, and may ask to be served in a class of its own, which takes turns with the others
// (Turn).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/fiber.hpp"
#include "runtime/shares.hpp"

namespace lanes {

class Lane {
 public:
  // Starts `threads` threads (at least one), named `name`, and its keeper, which lets go of the
  // work waiting past its limit, named `name` followed by " keeper" (runtime.hpp's thread table).
  explicit Lane(std::size_t threads, std::string name = "lane");
  // As stop.
  ~Lane();
  Lane(const Lane&) = delete;

  // Runs fn on one of the lane's threads, in its key's turn, and returns what it returned once it
  // has run; an exception that leaves fn is thrown here. A fiber waits without holding a thread;
  // outside a fiber the calling thread blocks.
  // Requires: no HeldLock on the calling thread (fiber.hpp).
  template <class F>
  std::invoke_result_t<F&> run(std::string_view key, F&& fn);

  // Why a piece of work did not run.
  enum class Skipped : std::uint8_t {
    // Its caller's request was cancelled (fiber::Cancel), or drop_waiting was called, before it
    // began.
    Dropped,
    // Its key already had as many pieces waiting as the caller allowed, or its class's room was
    // full and no piece gave way for it (its own branch being as heavy as any: Turn), or there was
    // no memory for its place; it never queued.
    Crowded,
    // It waited for a thread as long as the caller allowed, and was let go.
    Late,
    // It waited, and a newcomer took its place in a full room, its branch holding at least two
    // pieces more than the newcomer's (Turn).
    Displaced,
  };

  static constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

  // How a piece of work waits for its turn.
  //
  // The pieces of its class wait in a room of `room` places, each at its place in the class's
  // shares (shares.hpp): its path, then its key. When the room is full, a newcomer takes the place
  // of the piece that gives way (the newest of the heaviest branch beside hers, at the widest level
  // where that branch holds at least two pieces more than hers), whose caller is told Displaced;
  // never the piece whose turn is next, nor one that may not be dropped (given to `run`). So a
  // network that holds more than its share gives way to everyone else, whatever addresses, keys or
  // sub-networks it spreads over, and a churn of holders that each ask for one piece at a time
  // pushes out nobody who waits. Failing that, the newcomer is refused (Crowded). A piece whose
  // caller has left (fiber::Cancel) before it joins takes no one's place.
  //
  // Joining is all or nothing: what a piece needs to wait is allocated before anything counts it
  // or anyone gives way for it, so a failure leaves the lane as it was: the piece is refused
  // (Crowded), or, for what it needs before it asks (its key, its path), std::bad_alloc is thrown
  // to the caller.
  struct Turn {
    std::string_view key;
    // Where its key stands, the widest first (shares.hpp: the networks and the address of the
    // client it comes from); none when empty. The turns go by the first branch, within it by the
    // next, and so on down to the key: one piece of each holder per round, however many keys it
    // has inside. The caller keeps them while it waits.
    std::span<const std::string> path{};
    // Served in the class ahead: while both classes have pieces waiting, they take turns, one
    // piece of the class ahead, then one of the other; the holders of each class take turns among
    // themselves. The bounds below count the pieces of its own class alone.
    bool ahead = false;
    // Of its key, the most that may wait at once: for a key that one person alone holds (her
    // account, her device cookie), never for one many may share (an address).
    std::size_t most_of_key = kAnyNumber;
    // The room of its class: what may wait in it at once, bounded by what waiting costs.
    std::size_t room = kAnyNumber;
    // The longest it waits for a thread: then it is let go (Late). None: as long as it takes.
    std::optional<std::chrono::milliseconds> most_wait{};
    // With a longest wait: that wait is at least the piece's share of the lane, as long as the
    // turns of its round (Shares::round_of: one of each branch beside its own at every level of
    // its path, and between them the other class's while it has pieces waiting) take the lane's
    // threads at the pace of its last pieces, twice over, counted when the wait would be up: the
    // holders that came after it and the pace since count too. So a piece let go Late has waited
    // well past its turn, however many holders came before it or after, and however many of them
    // share its network.
    bool wait_share = false;
  };

  // As `run`, unless the calling fiber's request is cancelled (fiber::Cancel) or drop_waiting is
  // called before fn has started: fn is then dropped without running, and nothing comes back
  // (false, for a function that returns nothing). Work already under way is waited for.
  template <class F>
  auto run_or_drop(std::string_view key, F&& fn)
      -> std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::optional<std::invoke_result_t<F&>>>;

  // As run_or_drop, and besides refused at once (Crowded) when `key` already has `most_waiting`
  // pieces waiting for a thread, so that no key queues without end.
  template <class F>
  std::expected<std::invoke_result_t<F&>, Skipped> run_in_turn(std::string_view key, std::size_t most_waiting, F&& fn);

  // As run_or_drop, in the turn described: refused at once (Crowded) past any of its bounds, let
  // go (Late) once it has waited its longest, or (Displaced) when a newcomer took its place.
  template <class F>
  std::expected<std::invoke_result_t<F&>, Skipped> run_in_turn(const Turn& turn, F&& fn);

  // Lets go of every piece waiting that its caller allowed to be dropped (run_or_drop,
  // run_in_turn): those callers get nothing back. Work under way, and work given to `run`, goes
  // on. For a server that stops.
  void drop_waiting();

  // Lets the work under way finish and drops what still waits (its callers are never woken: only
  // for a lane that outlives its callers), then joins the threads. No work may be given to it
  // afterwards. The destructor does it when nobody did.
  void stop();

  // For tests: `hook` is called on a lane's thread as each piece is about to run, with the piece's
  // key, outside the lane's lock, so that a test sees the order in which pieces start and may hold
  // each there (a lane as slow as the test makes it); its time counts as the piece's. Replaces the
  // hook before; an empty one takes it away.
  void on_start(std::function<void(std::string_view key)> hook);

  // The lane's threads that run work (not the one that lets go of what waits too long).
  std::size_t threads() const;
  // Pieces of work waiting for a thread (not those under way), ahead or not.
  std::size_t waiting() const;

 private:
  enum class Outcome : std::uint8_t { Ran, Dropped, Crowded, Late, Displaced };

  void wait(std::string_view key, std::function<void()> work);
  Outcome wait_or_drop(const Turn& turn, std::function<void()> work);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A piece dropped went with its caller's request, or with the lane that stops; one refused, let
// go or displaced found no room in the time it might wait.
constexpr base::Halt halt_of(Lane::Skipped why) {
  return why == Lane::Skipped::Dropped ? base::Halt::stopped : base::Halt::busy_here;
}

// Threads for a lane of this machine: half of its processors, at least one.
std::size_t half_of_processors();

}  // namespace lanes

// The bodies of the templates above.
#include "runtime/impl/lanes.hpp"
