// Fibers: route bodies run on stackful coroutines whose steps the blocking pool takes, so that a
// body that waits (a remote server, another page's read of the same calendars) gives its thread
// back until the wait ends, and goes on, perhaps on another thread of the pool, where it stopped.
//
// Outside a fiber (unit tests calling modules directly, the command line, the job worker) every
// wait below blocks the calling thread instead, so the same code serves both.
//
// A fiber may go on on another thread after a wait: nothing may hold a mutex or a reference to
// thread-local state across one. The database lock declares itself (HeldLock), and a wait while
// it is held ends the process with a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace fiber {

// Where fibers run: threads that take their steps, and a clock for their time limits.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs fn on one of the executor's threads, soon.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Runs fn on some thread once `after` has passed; fn must be quick.
  virtual void post_after(std::chrono::milliseconds after, std::move_only_function<void()> fn) = 0;
};

// The bytes of a fiber's stack: as deep as a thread's own stack (a route body ran on one before
// and may go as deep), mapped on demand, so a fiber pays only for the pages it touches, with a
// guard page below it.
inline constexpr std::size_t STACK_BYTES = 8 * 1024 * 1024;

// Starts fn on a new fiber whose steps run on the executor. An exception that leaves fn is
// dropped: fn answers its own failures.
void spawn(Executor& executor, std::move_only_function<void()> fn);

// True when the calling code runs on a fiber.
bool on_fiber();

struct WakeState;

// The end of one wait: wakes the fiber (or the blocked thread) that waits. It may be copied and
// called from any thread; the first call wins and later ones do nothing.
class Wake {
 public:
  explicit Wake(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<WakeState> state_;
};

// Suspends the calling fiber until the wake handed to `start` is called. `start` runs once the
// fiber has left its thread, so the wake may come at once and from any thread; it must not block,
// and must not touch what it shares with the waiting fiber after calling the wake. Outside a
// fiber, runs `start` on the calling thread and blocks it until the wake.
// Requires: no HeldLock on the calling thread.
void suspend(std::move_only_function<void(Wake)> start);

// As `suspend`, giving up after `limit`: true when woken, false when the limit passed first (a
// wake after that does nothing).
bool suspend_for(std::chrono::milliseconds limit, std::move_only_function<void(Wake)> start);

// Runs fn(0) to fn(count - 1) at the same time and returns once every one has returned: on child
// fibers of the calling fiber's executor, or outside a fiber on up to `threads` threads, the
// calling one among them. An exception that leaves fn(i) is dropped.
void run_all(std::size_t count, const std::function<void(std::size_t)>& fn, std::size_t threads = 20);

// A gate that opens once. Waiting fibers are suspended, waiting threads blocked, until it opens.
class Gate {
 public:
  // Opens the gate and wakes every waiter; later waits return at once.
  void open();
  bool is_open() const;
  // The waits under way.
  std::size_t waiting() const;
  // Returns once the gate is open.
  // Requires: no HeldLock on the calling thread.
  void wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<Wake> waiting_;
};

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
