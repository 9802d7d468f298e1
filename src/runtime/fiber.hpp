// Fibers: route bodies run on stackful coroutines whose steps the blocking pool takes, so that a
// body that waits (a remote server, another page's read of the same calendars) gives its thread
// back until the wait ends, and goes on, perhaps on another thread of the pool, where it stopped.
//
// Outside a fiber (unit tests calling modules directly, the command line, the job worker) every
// wait below blocks the calling thread instead, so the same code serves both.
//
// A fiber may go on on another thread after a wait: nothing may hold a mutex or a reference to
// thread-local state across one. The database lock declares itself (HeldLock), and a wait while
// it is held ends the process with a message. So does a wait in a catch block or in a destructor
// run by a throw: the exception being handled or thrown is the thread's, and a fiber that went on
// elsewhere would lose it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/halt.hpp"

namespace fiber {

// Where fibers run: threads that take their steps, and a clock for their time limits. It counts
// the fibers alive on it and refuses a new one past its limit.
class Executor {
 public:
  explicit Executor(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}
  virtual ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn on one of the executor's threads, soon.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Runs fn on some thread once `after` has passed, unless the function returned is called
  // first (from any thread): fn is then dropped without running. fn must be quick.
  virtual std::move_only_function<void()> post_after(std::chrono::milliseconds after,
                                                     std::move_only_function<void()> fn) = 0;

  // The fibers started on the executor that have not ended.
  std::size_t live() const { return live_.load(std::memory_order_acquire); }
  // The most fibers alive at once: spawn refuses a fiber beyond it.
  std::size_t limit() const { return limit_; }
  // Waits until no fiber is alive or `limit` has passed; true when none is.
  bool wait_until_idle(std::chrono::milliseconds limit);

 private:
  friend struct Counted;
  bool begin();
  void end();

  std::atomic<std::size_t> live_{0};
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable idle_;
};

// The bytes of a fiber's stack: as deep as a thread's own stack (a route body ran on one before
// and may go as deep), mapped on demand, so a fiber pays only for the pages it touches, with a
// guard page below it. A stack whose guard page cannot be made is given back, never used: the
// fiber is refused instead.
inline constexpr std::size_t STACK_BYTES = 8 * 1024 * 1024;

// Two memory maps a stack: itself and its guard page.
inline constexpr std::size_t MAPS_PER_STACK = 2;

// The stacks of fibers that ended are kept for the next ones, each holding its maps and the table
// of the pages its fiber touched, and its pages themselves until it has lain unused through a
// whole call of this (but for a few recent ones' first pages). This unmaps up to `most` of those
// kept beyond what the recent peak of live fibers (the most alive at once, all executors together,
// over the last five seconds) would take again, never below 64 kept, and gives back the pages of
// up to `most` of those that lay unused since the call before: the stacks unmapped. So once a
// crowd of fibers has been gone five seconds, and as many calls have passed as its stacks take
// batches, the process holds at most 2 x 64 maps and 64 pages of page tables more for stacks than
// before the crowd came. The runtime calls it every second, off the request path (runtime.hpp);
// it is quick for a small batch (each stack one unmap or one madvise).
std::size_t trim_stacks(std::size_t most);

// How a wait ends early (`wait`'s `end`): it cannot throw, so that a cancel ends every wait it
// reaches, whatever one of them meets (Cancel::cancel).
using End = std::move_only_function<void() noexcept>;

// What ends the waits of fibers early: the request they serve has lost its client. Given to a
// fiber at its start and shared with the children it starts with run_all. Only waits that know
// how to end early (`wait` with an `end`: the transfers, the gates, the lanes' queues, the name
// lookups) are ended; the work under way finishes.
class Cancel {
 public:
  // Ends those waits under way, and makes every later one end at once. From any thread.
  void cancel();
  bool cancelled() const;

 private:
  friend struct CancelAccess;
  // A wait's registration, on its fiber's stack while it waits: a link of the list of those under
  // way, so that a wait joins and leaves it at a cost that does not grow with the others.
  struct Registration {
    Registration* prev = nullptr;
    Registration* next = nullptr;
    End* end = nullptr;
  };
  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  Registration* first_ = nullptr;
};

// Starts fn on a new fiber whose steps run on the executor, its waits ended early by `cancel`
// when given. False when no fiber can be had (the executor's limit is reached, or no stack with
// its guard page can be mapped): fn is then dropped without running. An exception that leaves fn
// is dropped: fn answers its own failures.
[[nodiscard]] bool spawn(Executor& executor, std::move_only_function<void()> fn, std::shared_ptr<Cancel> cancel = {});

// True when the calling code runs on a fiber.
bool on_fiber();

// The executor of the fiber that runs the calling code (the one it was started on, its parent's
// for a child of run_all); none outside a fiber.
Executor* executor();

// True when the running fiber's request was cancelled (its Cancel); false outside a fiber.
bool cancelled();

// Whose work the running fiber does (the signed-in person, as person_key names her, or else the
// address its request's connection comes from), as a key that work shared between people is
// divided by; the children of run_all inherit it. Outside a fiber, the calling thread's. Empty
// until set.
const std::string& owner();
void set_owner(std::string key);

// The owner key of a signed-in person (her account's id): what she alone holds, which a fixed cap
// may bound. Any other owner (a client's address) may be shared by many people, and is only ever
// given a share of what the server has (runtime/shares.hpp).
inline std::string person_key(std::string_view account) { return "person:" + std::string(account); }
inline bool is_person(std::string_view owner) { return owner.starts_with("person:"); }

// Where the running fiber's work stands among those who share the server (runtime/shares.hpp):
// the networks of the address its request comes from, the widest first, then the address
// (http::Client::path), above its owner. The children of run_all inherit them. Outside a fiber,
// the calling thread's. Empty until set.
const std::vector<std::string>& holders();
void set_holders(std::vector<std::string> keys);

// When the page that the running fiber serves must be done waiting for its share of what the
// server keeps for everyone (a place among the transfers in flight, room for an answer's bytes):
// a wait for it that lasts past this instant ends, told as the server's being busy, never as a
// remote server's fault. Set by the work that knows its page's time (the agenda); the children of
// run_all inherit it. Outside a fiber, the calling thread's. None until set.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
Deadline deadline();
void set_deadline(Deadline at);

struct WakeState;

// The end of one wait: wakes the fiber (or the blocked thread) that waits. It may be copied and
// called from any thread; the first call wins and later ones do nothing. It never throws: a fiber
// that cannot be handed back to its executor (no memory for it) ends the process with a message,
// since its request would otherwise wait for ever.
class Wake {
 public:
  explicit Wake(std::shared_ptr<WakeState> state) noexcept : state_(std::move(state)) {}
  void operator()() const noexcept;

 private:
  std::shared_ptr<WakeState> state_;
};

// How a wait ended.
enum class Woken : std::uint8_t { Woke = 0, TimedOut = 1, Cancelled = 2 };
// A wait cancelled ended because its request went away: stopped. One woken is none of the three.
constexpr std::optional<base::Halt> halt_of(Woken how) {
  if (how == Woken::TimedOut) return base::Halt::timed_out;
  if (how == Woken::Cancelled) return base::Halt::stopped;
  return std::nullopt;
}

// Suspends the calling fiber until the wake handed to `start` is called. `start` runs once the
// fiber has left its thread, so the wake may come at once and from any thread; it must not block,
// and must not touch what it shares with the waiting fiber after calling the wake. An exception
// that leaves `start` comes back out of the wait (the wake is then never needed). Outside a
// fiber, runs `start` on the calling thread and blocks it until the wake.
//
// With `limit`, the wait gives up once it has passed (TimedOut; a later wake does nothing), so
// `start` must hand whoever wakes only what outlives the wait. A limit whose timer cannot be set
// (no memory for it) ends the wait at once as TimedOut.
//
// With `end`, the wait can be ended early: when the fiber's Cancel is cancelled before the wake,
// `end` is called once, on the cancelling thread (it must not block, and cannot throw), and must
// make the wake come soon; the wait then ends Cancelled. A cancelled fiber does not start such a
// wait at all. Outside a fiber `end` is never called.
//
// Requires: no HeldLock on the calling thread; on a fiber, not in a catch block nor in a
// destructor that a throw runs.
Woken wait(std::move_only_function<void(Wake)> start, std::optional<std::chrono::milliseconds> limit = std::nullopt,
           End end = {});

// `wait` without a limit or an end.
void suspend(std::move_only_function<void(Wake)> start);

// `wait` with a limit: true when woken, false when the limit passed first.
bool suspend_for(std::chrono::milliseconds limit, std::move_only_function<void(Wake)> start);

// Runs fn(0) to fn(count - 1) at the same time and returns once every one has returned: on child
// fibers of the calling fiber's executor (sharing its Cancel, owner, holders and deadline), or
// outside a fiber on up to `threads` threads, the calling one among them. An exception that leaves
// fn(i) is dropped, and so is fn(i) when no child fiber can be had. On a fiber whose request is
// cancelled, fn(i) is not run: none when it is cancelled already, and none of those whose fiber had
// not begun when it was.
void run_all(std::size_t count, const std::function<void(std::size_t)>& fn, std::size_t threads = 20);

// Kept by whoever holds a lock that only its own thread may give back (the database lock): while
// one is kept on a thread, a wait there ends the process with a message instead of letting a
// fiber take the lock to another thread. Movable, so it travels with the guard that holds it.
class HeldLock {
 public:
  HeldLock() noexcept;
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock();

 private:
  bool kept_ = true;
};

// Ends the process with a message naming `what` when the calling thread keeps a HeldLock: for
// code that is about to wait on something outside the process (a request sent while the
// database lock is held would hold it for the whole exchange).
void check_no_lock(const char* what);

}  // namespace fiber
