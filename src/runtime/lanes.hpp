// Lanes: threads of their own for work that holds a processor for long (hashing a password,
// reading a calendar's text), so that the blocking pool, which takes every page's steps, always
// has a thread for a page however much of that work is asked for at once.
//
// A lane has fewer threads than the machine has processors. Work waiting for one of them is
// served by holder in turn: one piece of the first holder's, then one of the next holder's, and so
// on, so a holder that asks for a great deal delays itself, not the others. A holder is a key (the
// client a request comes from, the owner), or a group of keys that takes its turns as one (the
// clients one proxy forwards, the addresses of one network), within which its own groups and keys
// take turns in the same way. A caller may also bound how much waits at once (of its key, of the
// groups of keys it counts in, of all), and for how long, and may ask to be served in a class of
// its own, which takes turns with the others (Turn).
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
    // Its key, one of its groups or its class already had as many pieces waiting as the caller
    // allowed (and it could take no one's place, nor wait as a holder new to the room: Turn); it
    // never queued.
    Crowded,
    // It waited for a thread as long as the caller allowed, and was let go.
    Late,
    // It waited, and a newcomer took its place in a full room, its key or one of its groups
    // having more pieces waiting than this one alone (Turn).
    Displaced,
  };

  static constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

  // A group of keys counted together besides (the clients one proxy forwards, the addresses of
  // one network), with the most of its pieces that may wait at once. A group takes its turns as
  // one holder.
  struct Group {
    std::string_view name;
    std::size_t most = kAnyNumber;
  };

  // How a piece of work waits for its turn.
  //
  // The pieces of its class wait in a room of `most_in_all` places. When the room is full, a piece
  // whose key has none waiting takes the place of the newest piece of the key or group that has
  // the most waiting, if that is more than one (among equals, the one whose newest piece came
  // first), whose caller is told Displaced; never the piece whose turn is next, and never a
  // holder's only one, so that a churn of holders that each ask for one piece at a time pushes out
  // nobody who waits. Failing that, a holder new to the room (its key and its groups have none
  // waiting) still waits while its class has fewer than `most_for_holders` waiting: the room grows
  // for each holder that comes, as far as what waiting costs allows. Any other is refused
  // (Crowded). A piece whose caller has left (fiber::Cancel) before it joins takes no one's place.
  struct Turn {
    std::string_view key;
    // The groups its key counts in besides, the widest first; none when empty. The turns go by the
    // first group (among the other pieces' first groups, and the keys of those that have none),
    // within it by the next, and so on down to the key: one piece of each holder per round,
    // however many keys it has inside. The caller keeps them while it waits.
    std::span<const Group> groups{};
    // Served in the class ahead: while both classes have pieces waiting, they take turns, one
    // piece of the class ahead, then one of the other; the holders of each class take turns among
    // themselves. The bounds below count the pieces of its own class alone.
    bool ahead = false;
    std::size_t most_of_key = kAnyNumber;
    std::size_t most_in_all = kAnyNumber;
    // How many of its class may wait when it is a holder new to the room; no more than most_in_all
    // when below it.
    std::size_t most_for_holders = 0;
    // The longest it waits for a thread: then it is let go (Late). None: as long as it takes.
    std::optional<std::chrono::milliseconds> most_wait{};
    // With a longest wait: that wait is at least the piece's share of the lane, as long as one
    // piece of each holder waiting (in both classes) takes the lane's threads at the pace of its
    // last pieces, twice over, counted when the wait would be up: the holders that came after it
    // and the pace since count too. So a piece let go Late has waited well past its turn, however
    // many holders came before it or after.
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
