#include "runtime/fiber.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <boost/context/stack_traits.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/fiber_stacks.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TALLYROOM_FIBER_ASAN 1
#endif

namespace fiber {

namespace ctx = boost::context;

struct Task;

// One wait: who waits (a fiber, or else a blocked thread), and how it ended.
struct WakeState {
  std::atomic<bool> fired{false};
  Woken how = Woken::Woke;         // written by the winner before the waiter goes on
  std::exception_ptr failure;      // what `start` threw, written likewise
  std::atomic<bool> ended{false};  // the wait's `end` was called
  Task* task = nullptr;            // the waiting fiber; none for a blocked thread
  std::mutex mutex;                // a blocked thread's wake-up, and the timer's cancel
  std::condition_variable cv;
  bool done = false;
  std::move_only_function<void()> cancel_timer;
  // A fiber's limit is set before its `start` runs and goes off only after it: `started` says
  // whether it has run, `due` that the limit passed before (the fiber's tail then ends the wait).
  bool started = false;
  bool due = false;
};

// A fiber and what its steps need.
struct Task {
  Executor* executor = nullptr;
  std::move_only_function<void()> body;
  std::shared_ptr<Cancel> cancel;
  std::string owner;
  std::vector<std::string> holders;
  Deadline deadline;
  ctx::fiber self;    // the fiber while it is not running
  ctx::fiber caller;  // while it runs: the thread's own context, to go back to
  // What the fiber asked to have done once it has left its thread.
  std::move_only_function<void(Task*)> after_switch;
#if defined(TALLYROOM_FIBER_ASAN)
  // The address sanitizer is told of every switch between the stacks.
  void* fake_stack = nullptr;
  const void* bottom = nullptr;
  std::size_t size = 0;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

// The executor's count of live fibers, kept by spawn and by a fiber's end.
struct Counted {
  static bool begin(Executor& e) { return e.begin(); }
  static void end(Executor& e) { e.end(); }
};

// The waits registered with a Cancel.
struct CancelAccess {
  using Registration = Cancel::Registration;
  // Registers the wait's `end` with `r`, which stays where it is until removed; false, and nothing
  // registered, when the Cancel is already cancelled.
  static bool add(Cancel& c, Registration& r, End* end) {
    std::lock_guard lock(c.mutex_);
    if (c.cancelled_.load(std::memory_order_acquire)) return false;
    r.end = end;
    r.prev = nullptr;
    r.next = c.first_;
    if (c.first_) c.first_->prev = &r;
    c.first_ = &r;
    return true;
  }
  // Once this returns, the registration's `end` is not running and will not run.
  static void remove(Cancel& c, Registration& r) {
    std::lock_guard lock(c.mutex_);
    (r.prev ? r.prev->next : c.first_) = r.next;
    if (r.next) r.next->prev = r.prev;
    r.prev = r.next = nullptr;
  }
};

bool Executor::begin() {
  std::size_t n = live_.load(std::memory_order_relaxed);
  do {
    if (n >= limit_) return false;
  } while (!live_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

void Executor::end() {
  std::size_t n = live_.load(std::memory_order_relaxed);
  while (n > 1)
    if (live_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
  // Perhaps the last one: counted down under the mutex, so that whoever waits for the executor to
  // be idle sees none alive only once the mutex is given back, which is the last thing done here
  // (it may then destroy the executor).
  std::lock_guard lock(mutex_);
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.notify_all();
}

bool Executor::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return live_.load(std::memory_order_acquire) == 0; });
}

void Cancel::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // Under the mutex: a waiter that has gone on removes its registration first, so none of these
  // is called for a wait that is over.
  for (Registration* r = first_; r; r = r->next) (*r->end)();
}

bool Cancel::cancelled() const { return cancelled_.load(std::memory_order_acquire); }

namespace {

// The stack allocator of one task. No stack with its guard page: std::bad_alloc, and no fiber.
struct TaskStack {
  Task* task;
  ctx::stack_context allocate() {
    std::optional<ctx::stack_context> s = take_stack();
    if (!s) throw std::bad_alloc();
#if defined(TALLYROOM_FIBER_ASAN)
    // Above the guard page; a reused stack may still carry the marks of its last fiber.
    const std::size_t guard = ctx::stack_traits::page_size();
    task->bottom = static_cast<char*>(s->sp) - s->size + guard;
    task->size = s->size - guard;
    ASAN_UNPOISON_MEMORY_REGION(task->bottom, task->size);
#endif
    return *s;
  }
  void deallocate(ctx::stack_context& s) noexcept { give_stack(s); }
};

thread_local Task* tl_running = nullptr;
thread_local int tl_held = 0;
thread_local std::string tl_owner;
thread_local std::vector<std::string> tl_holders;
thread_local Deadline tl_deadline;

// Read and written through calls that are never inlined: a fiber may go on on another thread,
// and the thread's own copy must be read there, not one whose address was kept from before.
[[gnu::noinline]] Task* running() { return tl_running; }
[[gnu::noinline]] void set_running(Task* t) { tl_running = t; }
[[gnu::noinline]] int held_locks() { return tl_held; }
[[gnu::noinline]] std::string& thread_owner() { return tl_owner; }
[[gnu::noinline]] std::vector<std::string>& thread_holders() { return tl_holders; }
[[gnu::noinline]] Deadline& thread_deadline() { return tl_deadline; }

// Runs the fiber until it ends or waits; then does what it asked for on its way out.
void step(Task* t) {
  set_running(t);
#if defined(TALLYROOM_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, t->bottom, t->size);
#endif
  ctx::fiber back = std::move(t->self).resume();
#if defined(TALLYROOM_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  set_running(nullptr);
  if (!back) {  // the fiber ended
    Executor* executor = t->executor;
    delete t;
    Counted::end(*executor);  // the executor may be gone once this returns
    return;
  }
  t->self = std::move(back);
  auto next = std::move(t->after_switch);
  next(t);  // may hand the fiber to another thread at once: `t` is not touched after it
}

// Leaves the fiber's thread and has `after` run there; returns when the fiber goes on.
void switch_out(Task* t, std::move_only_function<void(Task*)> after) {
  t->after_switch = std::move(after);
#if defined(TALLYROOM_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&t->fake_stack, t->caller_bottom, t->caller_size);
#endif
  t->caller = std::move(t->caller).resume();
#if defined(TALLYROOM_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(t->fake_stack, &t->caller_bottom, &t->caller_size);
#endif
}

[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "tallyroom: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The first call ends the wait: `how` it ended, and what `start` threw when it threw. It runs on
// threads that nothing guards against a throw (lanes, lookups, transfers, timers): nothing leaves
// it. A waiting fiber that cannot be handed back to its executor ends the process.
void fire(const std::shared_ptr<WakeState>& s, Woken how, std::exception_ptr failure = nullptr) noexcept {
  if (s->fired.exchange(true, std::memory_order_acq_rel)) return;
  s->how = how;
  s->failure = std::move(failure);
  std::move_only_function<void()> cancel_timer;
  {
    std::lock_guard lock(s->mutex);
    cancel_timer = std::move(s->cancel_timer);
  }
  // A wait that ended before its limit gives its timer back now, not when the limit passes; a
  // timer that cannot be given back goes off later and finds the wait over.
  if (cancel_timer && how != Woken::TimedOut) {
    try {
      cancel_timer();
    } catch (...) {
    }
  }
  if (Task* t = s->task) {
    try {
      t->executor->post([t] { step(t); });
    } catch (...) {
      fatal("a waiting fiber could not be handed back to its threads");
    }
    return;
  }
  std::lock_guard lock(s->mutex);
  s->done = true;
  s->cv.notify_all();
}

// On a fiber, a wait must not begin where the thread holds an exception for the code that runs:
// the exception being handled (a catch block) or thrown (a destructor run by the throw) belongs
// to the thread, and the fiber may go on on another.
void check_no_exception(const char* what) {
  if (std::uncaught_exceptions() == 0 && !std::current_exception()) return;
  std::fprintf(stderr, "tallyroom: %s on a fiber in a catch block or while an exception unwinds\n", what);
  std::fflush(stderr);
  std::abort();
}

Woken wait_blocked(std::move_only_function<void(Wake)> start, std::optional<std::chrono::milliseconds> limit) {
  auto state = std::make_shared<WakeState>();
  start(Wake(state));
  std::unique_lock lock(state->mutex);
  if (!limit) {
    state->cv.wait(lock, [&] { return state->done; });
    return Woken::Woke;
  }
  if (state->cv.wait_for(lock, *limit, [&] { return state->done; })) return Woken::Woke;
  if (!state->fired.exchange(true, std::memory_order_acq_rel)) return Woken::TimedOut;
  state->cv.wait(lock, [&] { return state->done; });  // a wake that came just now
  return Woken::Woke;
}

// A new fiber, counted by the executor; false when it cannot be had.
bool start_fiber(Executor& executor, std::move_only_function<void()> fn, std::shared_ptr<Cancel> cancel,
                 std::string owner, std::vector<std::string> holders = {}, Deadline deadline = std::nullopt) {
  if (!Counted::begin(executor)) return false;
  Task* t = nullptr;
  try {
    t = new Task;
    t->executor = &executor;
    t->body = std::move(fn);
    t->cancel = std::move(cancel);
    t->owner = std::move(owner);
    t->holders = std::move(holders);
    t->deadline = deadline;
    t->self = ctx::fiber(std::allocator_arg, TaskStack{t}, [t](ctx::fiber&& caller) {
      t->caller = std::move(caller);
#if defined(TALLYROOM_FIBER_ASAN)
      __sanitizer_finish_switch_fiber(nullptr, &t->caller_bottom, &t->caller_size);
#endif
      try {
        t->body();
      } catch (const ctx::detail::forced_unwind&) {
        throw;
      } catch (...) {
        // The body answers its own failures; one that escapes ends only its fiber.
      }
      t->body = nullptr;
#if defined(TALLYROOM_FIBER_ASAN)
      __sanitizer_start_switch_fiber(nullptr, t->caller_bottom, t->caller_size);
#endif
      return std::move(t->caller);
    });
  } catch (...) {
    delete t;
    Counted::end(executor);
    return false;
  }
  executor.post([t] { step(t); });
  return true;
}

}  // namespace

void Wake::operator()() const noexcept { fire(state_, Woken::Woke); }

bool spawn(Executor& executor, std::move_only_function<void()> fn, std::shared_ptr<Cancel> cancel) {
  return start_fiber(executor, std::move(fn), std::move(cancel), std::string());
}

bool on_fiber() { return running() != nullptr; }

Executor* executor() {
  Task* t = running();
  return t ? t->executor : nullptr;
}

bool cancelled() {
  Task* t = running();
  return t && t->cancel && t->cancel->cancelled();
}

const std::string& owner() {
  Task* t = running();
  return t ? t->owner : thread_owner();
}

void set_owner(std::string key) {
  Task* t = running();
  (t ? t->owner : thread_owner()) = std::move(key);
}

const std::vector<std::string>& holders() {
  Task* t = running();
  return t ? t->holders : thread_holders();
}

void set_holders(std::vector<std::string> keys) {
  Task* t = running();
  (t ? t->holders : thread_holders()) = std::move(keys);
}

Deadline deadline() {
  Task* t = running();
  return t ? t->deadline : thread_deadline();
}

void set_deadline(Deadline at) {
  Task* t = running();
  (t ? t->deadline : thread_deadline()) = at;
}

Woken wait(std::move_only_function<void(Wake)> start, std::optional<std::chrono::milliseconds> limit, End end) {
  check_no_lock("a wait");
  Task* t = running();
  if (!t) return wait_blocked(std::move(start), limit);
  check_no_exception("a wait");

  auto state = std::make_shared<WakeState>();
  state->task = t;
  // A wait that can end early is known to the fiber's Cancel while it lasts.
  Cancel* cancel = end && t->cancel ? t->cancel.get() : nullptr;
  End ender = [&state = *state, &end]() noexcept {
    state.ended.store(true, std::memory_order_release);
    end();
  };
  CancelAccess::Registration registered;
  if (cancel && !CancelAccess::add(*cancel, registered, &ender)) return Woken::Cancelled;

  // The wait's tail, on the thread the fiber left. The fiber may go on elsewhere (and end, and its
  // executor go) as soon as `start` has handed its wake over: so the limit is set before `start`
  // runs, and after it nothing here touches the fiber or its executor; nothing leaves it.
  switch_out(t, [state, start = std::move(start), limit](Task* self) mutable noexcept {
    if (limit) {
      std::move_only_function<void()> cancel_timer;
      try {
        cancel_timer = self->executor->post_after(*limit, [state] {
          {
            std::lock_guard lock(state->mutex);
            if (!state->started) {  // `start` has not run yet: the tail ends the wait once it has
              state->due = true;
              return;
            }
          }
          fire(state, Woken::TimedOut);
        });
      } catch (...) {
        fire(state, Woken::TimedOut);  // no timer: the limit counts as passed, and nothing started
        return;
      }
      std::lock_guard lock(state->mutex);
      state->cancel_timer = std::move(cancel_timer);
    }
    try {
      start(Wake(state));  // the fiber may be going on already
    } catch (...) {
      fire(state, Woken::Woke, std::current_exception());
      return;
    }
    if (!limit) return;
    bool due = false;
    {
      std::lock_guard lock(state->mutex);
      state->started = true;
      due = state->due;
    }
    if (due) fire(state, Woken::TimedOut);
  });

  if (cancel) CancelAccess::remove(*cancel, registered);
  if (state->failure) std::rethrow_exception(state->failure);
  if (state->ended.load(std::memory_order_acquire) && state->how != Woken::TimedOut) return Woken::Cancelled;
  return state->how;
}

void suspend(std::move_only_function<void(Wake)> start) { (void)wait(std::move(start)); }

bool suspend_for(std::chrono::milliseconds limit, std::move_only_function<void(Wake)> start) {
  return wait(std::move(start), limit) == Woken::Woke;
}

void run_all(std::size_t count, const std::function<void(std::size_t)>& fn, std::size_t threads) {
  if (count == 0) return;
  auto guarded = [&fn](std::size_t i) {
    try {
      fn(i);
    } catch (const ctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
      // Dropped: the others go on.
    }
  };
  Task* parent = running();
  if (!parent) {
    std::atomic<std::size_t> next{0};
    auto runner = [&] {
      for (std::size_t i = next++; i < count; i = next++) guarded(i);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < std::min(count, std::max<std::size_t>(threads, 1)); ++k) {
      try {
        helpers.emplace_back(runner);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running take the rest
      }
    }
    runner();
    return;  // the helpers join here
  }
  Executor* executor = parent->executor;
  std::shared_ptr<Cancel> cancel = parent->cancel;
  // A request whose client has gone starts no work for it.
  if (cancel && cancel->cancelled()) return;
  std::string owner = parent->owner;
  std::vector<std::string> holders = parent->holders;
  const Deadline deadline = parent->deadline;
  suspend([&guarded, executor, count, &cancel, &owner, &holders, deadline](Wake wake) {
    auto left = std::make_shared<std::atomic<std::size_t>>(count);
    // The parent goes on only when the last child ends, so `guarded`, `cancel`, `owner` and
    // `holders` live until then.
    auto one_done = [left, wake] {
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) wake();
    };
    for (std::size_t i = 0; i < count; ++i) {
      bool started = start_fiber(
          *executor,
          [run = &guarded, i, one_done] {
            // A child whose request was cancelled before its turn on a thread came does nothing.
            if (!cancelled()) (*run)(i);
            one_done();
          },
          cancel, owner, holders, deadline);
      if (!started) one_done();  // no fiber to be had: this one contributes nothing, as if it had thrown
    }
  });
}

HeldLock::HeldLock() noexcept { ++tl_held; }

HeldLock::HeldLock(HeldLock&& other) noexcept : kept_(other.kept_) { other.kept_ = false; }

HeldLock::~HeldLock() {
  if (kept_) --tl_held;
}

void check_no_lock(const char* what) {
  if (held_locks() == 0) return;
  std::fprintf(stderr, "tallyroom: %s while the database lock is held\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fiber
