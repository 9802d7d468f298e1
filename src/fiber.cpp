#include "fiber.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_traits.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/mman.h>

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
  bool timed_out = false;  // written by the winner before the waiter goes on
  Task* task = nullptr;    // the waiting fiber; none for a blocked thread
  std::mutex mutex;        // a blocked thread's wake-up
  std::condition_variable cv;
  bool done = false;
};

// A fiber and what its steps need.
struct Task {
  Executor* executor = nullptr;
  std::move_only_function<void()> body;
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

namespace {

// Stacks of fibers that ended, kept for the next ones: their first pages are mapped already,
// which spares a short route the mapping and the page faults of a new stack.
constexpr std::size_t kKeptStacks = 64;
constexpr std::size_t kKeptBytes = 256 * 1024;

class Stacks {
 public:
  ctx::stack_context take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        ctx::stack_context s = kept_.back();
        kept_.pop_back();
        return s;
      }
    }
    return ctx::protected_fixedsize_stack(STACK_BYTES).allocate();
  }
  void give(ctx::stack_context s) noexcept {
    {
      // A kept stack holds on to no more than its first pages, however deep its fiber went.
      char* const low = static_cast<char*>(s.sp) - s.size;
      if (s.size > kKeptBytes) ::madvise(low, s.size - kKeptBytes, MADV_DONTNEED);
      std::lock_guard lock(mutex_);
      if (kept_.size() < kKeptStacks) {
        kept_.push_back(s);
        return;
      }
    }
    ctx::protected_fixedsize_stack(STACK_BYTES).deallocate(s);
  }

 private:
  std::mutex mutex_;
  std::vector<ctx::stack_context> kept_;
};

// Never destroyed: a fiber may end while the process exits.
Stacks& stacks() {
  static Stacks* kept = new Stacks;
  return *kept;
}

// The stack allocator of one task.
struct TaskStack {
  Task* task;
  ctx::stack_context allocate() {
    ctx::stack_context s = stacks().take();
#if defined(TALLYROOM_FIBER_ASAN)
    // Above the guard page; a reused stack may still carry the marks of its last fiber.
    const std::size_t guard = ctx::stack_traits::page_size();
    task->bottom = static_cast<char*>(s.sp) - s.size + guard;
    task->size = s.size - guard;
    ASAN_UNPOISON_MEMORY_REGION(task->bottom, task->size);
#endif
    return s;
  }
  void deallocate(ctx::stack_context& s) noexcept { stacks().give(s); }
};

thread_local Task* tl_running = nullptr;
thread_local int tl_held = 0;

// Read and written through calls that are never inlined: a fiber may go on on another thread,
// and the thread's own copy must be read there, not one whose address was kept from before.
[[gnu::noinline]] Task* running() { return tl_running; }
[[gnu::noinline]] void set_running(Task* t) { tl_running = t; }
[[gnu::noinline]] int held_locks() { return tl_held; }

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
    delete t;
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

void fire(const std::shared_ptr<WakeState>& s, bool timeout) {
  if (s->fired.exchange(true, std::memory_order_acq_rel)) return;
  s->timed_out = timeout;
  if (Task* t = s->task) {
    t->executor->post([t] { step(t); });
    return;
  }
  std::lock_guard lock(s->mutex);
  s->done = true;
  s->cv.notify_all();
}

bool wait(std::move_only_function<void(Wake)> start, std::optional<std::chrono::milliseconds> limit) {
  check_no_lock("a wait");
  auto state = std::make_shared<WakeState>();
  Task* t = running();
  if (!t) {
    start(Wake(state));
    std::unique_lock lock(state->mutex);
    if (!limit) {
      state->cv.wait(lock, [&] { return state->done; });
      return true;
    }
    if (state->cv.wait_for(lock, *limit, [&] { return state->done; })) return true;
    if (!state->fired.exchange(true, std::memory_order_acq_rel)) return false;
    state->cv.wait(lock, [&] { return state->done; });  // a wake that came just now
    return true;
  }
  state->task = t;
  switch_out(t, [state, start = std::move(start), limit](Task* self) mutable {
    Executor* executor = self->executor;
    start(Wake(state));  // the fiber may be going on already
    if (limit) executor->post_after(*limit, [state] { fire(state, true); });
  });
  return !state->timed_out;
}

}  // namespace

void Wake::operator()() const { fire(state_, false); }

void spawn(Executor& executor, std::move_only_function<void()> fn) {
  auto* t = new Task;
  t->executor = &executor;
  t->body = std::move(fn);
  try {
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
    throw;
  }
  executor.post([t] { step(t); });
}

bool on_fiber() { return running() != nullptr; }

void suspend(std::move_only_function<void(Wake)> start) { wait(std::move(start), std::nullopt); }

bool suspend_for(std::chrono::milliseconds limit, std::move_only_function<void(Wake)> start) {
  return wait(std::move(start), limit);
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
  suspend([&guarded, executor, count](Wake wake) {
    auto left = std::make_shared<std::atomic<std::size_t>>(count);
    // The parent goes on only when the last child ends, so `guarded` lives until then.
    auto one_done = [left, wake] {
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) wake();
    };
    for (std::size_t i = 0; i < count; ++i) {
      try {
        spawn(*executor, [run = &guarded, i, one_done] {
          (*run)(i);
          one_done();
        });
      } catch (...) {
        one_done();  // no stack to be had: this one contributes nothing, as if it had thrown
      }
    }
  });
}

void Gate::open() {
  std::vector<Wake> waiting;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    waiting.swap(waiting_);
  }
  for (const Wake& w : waiting) w();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Gate::wait() {
  if (is_open()) return;
  suspend([this](Wake wake) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) {
        waiting_.push_back(std::move(wake));
        return;
      }
    }
    wake();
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
