// Fibers on the runtime's blocking pool (src/runtime/fiber.cpp, their stacks of
// src/runtime/fiber_stacks.cpp, the executor of src/runtime/runtime.cpp): waits that give the
// thread back, wakes from anywhere (also before the fiber has left its thread), time limits and
// their timers, a start function that throws, child fibers, the gate, the same primitives outside
// a fiber, the checks that no wait happens while the database lock is held or an exception is
// handled, the runtime that outlives its fibers and the tails of their waits, the limit on fibers
// and their guarded stacks, the trim of the stacks a crowd leaves, a cancelled request's waits,
// and whose work a fiber does.
#include "runtime/fiber.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"
#include "support/support.hpp"

using runtime::Runtime;

namespace {

using namespace std::chrono_literals;

// Runs fn on a fiber of the runtime and waits for it to end.
template <class Fn>
void on_fiber(Runtime& runtime, Fn fn) {
  std::promise<void> ended;
  ASSERT_TRUE(runtime.spawn_fiber([&] {
    fn();
    ended.set_value();
  }));
  ended.get_future().wait();
}

// How a wait ends: the start function's wake, when it is called and from where.
TEST(Fibers, AWaitEndsWithItsWakeWhereverAndWheneverItComes) {
  Runtime runtime;
  struct Case {
    const char* name;
    std::function<void(fiber::Wake)> start;
  };
  const Case cases[] = {
      // Before the fiber has gone on from its way out: the wake may not be lost.
      {"at once, inside the start function", [](fiber::Wake wake) { wake(); }},
      {"twice",
       [](fiber::Wake wake) {
         wake();
         wake();
       }},
      {"from another thread", [](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); }},
      {"from another fiber's thread later",
       [&runtime](fiber::Wake wake) { runtime.spawn_blocking([wake] { wake(); }); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> after = false;
    on_fiber(runtime, [&] {
      EXPECT_TRUE(fiber::on_fiber());
      fiber::suspend([&](fiber::Wake wake) { c.start(std::move(wake)); });
      after = true;
    });
    EXPECT_TRUE(after) << c.name;
  }
  EXPECT_FALSE(fiber::on_fiber()) << "the test's own thread";
}

// Many fibers waiting at once hold no thread: more of them than the pool has threads all wait on
// one gate, a fiber that is not waiting still runs, and the gate wakes them all.
TEST(Fibers, WaitingFibersHoldNoThread) {
  Runtime runtime;
  constexpr int kWaiting = 200;
  fiber::Gate gate;
  std::latch ended(kWaiting);
  for (int i = 0; i < kWaiting; ++i)
    ASSERT_TRUE(runtime.spawn_fiber([&] {
      gate.wait();
      ended.count_down();
    }));
  ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == kWaiting; }, "every fiber to wait on the gate",
                                      [&] { return std::to_string(gate.waiting()) + " waiting"; }));
  std::promise<int> other;
  ASSERT_TRUE(runtime.spawn_fiber([&] { other.set_value(7); }));
  EXPECT_EQ(other.get_future().get(), 7);
  gate.open();
  ended.wait();
  EXPECT_EQ(gate.waiting(), 0u);
  on_fiber(runtime, [&] { gate.wait(); });  // an open gate lets a late waiter through at once
}

// A fiber may go on on another thread of the pool than the one it waited on; what it holds on its
// own stack comes along.
TEST(Fibers, AFiberGoesOnWhereverThePoolTakesIt) {
  Runtime runtime;
  std::set<std::thread::id> seen;
  on_fiber(runtime, [&] {
    std::vector<int> kept{1, 2, 3};
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
      seen.insert(std::this_thread::get_id());
      // Woken from a thread that keeps the pool busy meanwhile.
      fiber::suspend([&runtime](fiber::Wake wake) {
        for (int k = 0; k < 4; ++k) runtime.spawn_blocking([] { std::this_thread::sleep_for(1ms); });
        std::thread([wake] { wake(); }).detach();
      });
    }
    EXPECT_EQ(kept, (std::vector<int>{1, 2, 3}));
  });
  EXPECT_GE(seen.size(), 2u) << "every step ran on the same thread";
}

// A time limit: on a fiber and on a thread alike, the limit ends the wait when no wake comes, a
// wake that comes first ends it, and a wake after the limit does nothing.
TEST(Fibers, TimeLimitsOnFibersAndThreads) {
  Runtime runtime;
  auto check = [](const char* where) {
    std::shared_ptr<fiber::Wake> late;
    EXPECT_FALSE(fiber::suspend_for(50ms, [&](fiber::Wake wake) { late = std::make_shared<fiber::Wake>(wake); }))
        << where << ": nothing woke it";
    (*late)();  // too late: does nothing
    EXPECT_TRUE(fiber::suspend_for(60s, [](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); }))
        << where << ": woken before the limit";
    EXPECT_TRUE(fiber::suspend_for(0ms, [](fiber::Wake wake) { wake(); })) << where << ": woken at once";
  };
  on_fiber(runtime, [&] { check("fiber"); });
  check("thread");
}

// Outside a fiber every wait blocks the calling thread until its wake, from wherever it comes.
TEST(Fibers, OutsideAFiberAWaitBlocksTheThread) {
  std::atomic<bool> woken = false;
  fiber::suspend([&](fiber::Wake wake) {
    std::thread([&woken, wake] {
      woken = true;
      wake();
    }).detach();
  });
  EXPECT_TRUE(woken);

  fiber::Gate gate;
  std::jthread opener([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return gate.waiting() == 1; }, "the test's thread to wait"));
    gate.open();
  });
  gate.wait();
  EXPECT_TRUE(gate.is_open());
}

// Child fibers run at the same time and hold no thread while they wait: a thousand of them wait
// on one gate together, which only opens once all of them wait; each child runs once, and one
// that throws leaves the others alone. Outside a fiber, threads do the same.
TEST(Fibers, ChildrenRunTogetherAndAreJoined) {
  Runtime runtime;
  auto run = [](std::size_t count) {
    fiber::Gate all_in;
    std::atomic<std::size_t> in = 0;
    std::vector<int> ran(count, 0);
    fiber::run_all(count, [&](std::size_t i) {
      ++ran[i];
      if (++in == count) all_in.open();
      all_in.wait();
      if (i == 3) throw std::runtime_error("one child fails");
    });
    EXPECT_EQ(in.load(), count);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), static_cast<long>(count));
  };
  on_fiber(runtime, [&] { run(1000); });
  run(12);  // the default number of threads outside a fiber covers them all
  fiber::run_all(0, [](std::size_t) { ADD_FAILURE() << "nothing to run"; });
}

// The database lock belongs to the thread that took it: a wait while it is held ends the process
// with a message, and a request to a remote server counts as a wait.
TEST(FibersDeathTest, AWaitWhileTheDatabaseLockIsHeldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fiber::HeldLock held;
        fiber::suspend([](fiber::Wake wake) { wake(); });
      },
      "a wait while the database lock is held");
  EXPECT_DEATH(
      {
        fiber::HeldLock held;
        fiber::HeldLock moved(std::move(held));
        fiber::check_no_lock("a request to a remote server");
      },
      "a request to a remote server while the database lock is held");
  // Given back, it no longer counts.
  { fiber::HeldLock held; }
  fiber::check_no_lock("a request to a remote server");
  fiber::suspend([](fiber::Wake wake) { wake(); });
}

// An executor over the runtime's that counts the time limits set on it and the functions of
// those it keeps (handed to post_after and not yet run nor dropped), refuses fibers past its own
// limit and, when asked, lets each time limit pass at once, on the thread that sets it. It goes
// once its fibers have ended and the timing thread has let go of its timers' functions, which
// count themselves out of it when they go: a timer given back when its wait ends early goes only
// once the timing thread has cancelled it.
class CountingExecutor final : public fiber::Executor {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  explicit CountingExecutor(fiber::Executor& inner, std::size_t limit = kNoLimit, bool limits_pass_at_once = false)
      : fiber::Executor(limit), inner_(inner), limits_pass_at_once_(limits_pass_at_once) {}
  ~CountingExecutor() override {
    EXPECT_TRUE(wait_until_idle(testsupport::kWaitLimit)) << live() << " fibers left";
    EXPECT_TRUE(testsupport::eventually([&] { return timers() == 0; }, "the timers' functions to go",
                                        [&] { return std::to_string(timers()) + " kept"; }));
  }
  void post(std::move_only_function<void()> fn) override { inner_.post(std::move(fn)); }
  std::move_only_function<void()> post_after(std::chrono::milliseconds after,
                                             std::move_only_function<void()> fn) override {
    ++set_;
    if (limits_pass_at_once_) {
      fn();
      return [] {};
    }
    ++timers_;
    std::shared_ptr<void> counted(nullptr, [this](void*) { --timers_; });
    return inner_.post_after(after, [fn = std::move(fn), counted]() mutable { fn(); });
  }
  int set() const { return set_.load(); }
  int timers() const { return timers_.load(); }

 private:
  fiber::Executor& inner_;
  const bool limits_pass_at_once_;
  std::atomic<int> set_ = 0;
  std::atomic<int> timers_ = 0;
};

// Runs fn on a fiber of the executor and waits for it to end.
template <class Fn>
void on_fiber_of(fiber::Executor& executor, Fn fn) {
  std::promise<void> ended;
  ASSERT_TRUE(fiber::spawn(executor, [&] {
    fn();
    ended.set_value();
  }));
  ended.get_future().wait();
}

// A wait's limit is set before its start runs: once the start has handed its wake over, the
// fiber may go on, end, and its executor go, so nothing of the wait may reach the executor after
// it. A limit that passes before the start has run still lets the start run first, and then ends
// the wait; the wake the start kept does nothing.
TEST(Fibers, AWaitsLimitIsSetBeforeItsStartAndPassesAfterIt) {
  Runtime runtime;
  for (const bool pass_at_once : {false, true}) {
    SCOPED_TRACE(pass_at_once ? "the limit passes at once" : "the limit is an hour");
    CountingExecutor executor(runtime.fibers(), CountingExecutor::kNoLimit, pass_at_once);
    int limits_before_start = -1;
    std::optional<fiber::Wake> kept;
    bool woken = false;
    on_fiber_of(executor, [&] {
      woken = fiber::suspend_for(1h, [&](fiber::Wake wake) {
        limits_before_start = executor.set();
        if (pass_at_once) kept.emplace(wake);
        else wake();
      });
    });
    EXPECT_EQ(limits_before_start, 1) << "limits set when the start ran";
    EXPECT_EQ(woken, !pass_at_once);
    if (kept) (*kept)();  // too late: the wait is over
  }
}

// Makes the kernel refuse every later change of a mapping's protection in this process (ENOMEM,
// as when the process holds too many mappings); false when it cannot.
bool refuse_mprotect() {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOMEM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A wait that ends before its limit gives the limit's timer back at once: a thousand quick waits
// with a limit of an hour leave no timer (and what it holds of the wait) behind.
TEST(Fibers, AWaitWokenBeforeItsLimitGivesItsTimerBack) {
  Runtime runtime;
  CountingExecutor executor(runtime.fibers());
  on_fiber_of(executor, [] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(fiber::suspend_for(1h, [](fiber::Wake wake) { wake(); }));
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(fiber::suspend_for(1h, [](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); }));
  });
  EXPECT_TRUE(testsupport::eventually([&] { return executor.timers() == 0; }, "every timer to be given back",
                                      [&] { return std::to_string(executor.timers()) + " timers kept"; }));
}

// An exception that leaves a wait's start function, before it has woken anyone, comes back out of
// the wait, on a fiber (which goes on) as on a thread.
TEST(Fibers, AStartThatThrowsThrowsAtTheWaiter) {
  Runtime runtime;
  auto check = [](const char* where) {
    EXPECT_THROW(fiber::suspend([](fiber::Wake) { throw std::runtime_error("no start"); }), std::runtime_error)
        << where;
    EXPECT_THROW(fiber::suspend_for(60s, [](fiber::Wake) { throw std::length_error("no start"); }), std::length_error)
        << where << ", with a limit";
    EXPECT_TRUE(fiber::suspend_for(60s, [](fiber::Wake wake) { wake(); })) << where << ": the next wait";
  };
  on_fiber(runtime, [&] { check("fiber"); });
  check("thread");
}

// The exception being handled, or thrown, belongs to the thread: a fiber that waited in a catch
// block or in a destructor run by a throw might go on on another thread without it. Such a wait
// ends the process with a message; outside a fiber, where the thread stays, it is allowed.
TEST(FibersDeathTest, AWaitInACatchBlockOrWhileUnwindingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime;
        on_fiber(runtime, [] {
          try {
            throw std::runtime_error("handled");
          } catch (const std::exception&) {
            fiber::suspend([](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); });
          }
        });
      },
      "a wait on a fiber in a catch block or while an exception unwinds");
  struct WaitsWhenDestroyed {
    ~WaitsWhenDestroyed() {
      fiber::suspend([](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); });
    }
  };
  EXPECT_DEATH(
      {
        Runtime runtime;
        on_fiber(runtime, [] {
          try {
            WaitsWhenDestroyed waits;
            throw std::runtime_error("unwinding");
          } catch (const std::exception&) {
          }
        });
      },
      "a wait on a fiber in a catch block or while an exception unwinds");
  try {
    throw std::runtime_error("handled");
  } catch (const std::exception&) {
    fiber::suspend([](fiber::Wake wake) { wake(); });
  }
}

// The runtime goes only once its fibers have ended: a fiber that waits for its time limit still
// finds the threads that wake it, however soon the runtime is destroyed.
TEST(Fibers, TheRuntimeWaitsForItsFibers) {
  std::atomic<bool> ended = false;
  {
    Runtime runtime;
    ASSERT_TRUE(runtime.spawn_fiber([&] {
      EXPECT_FALSE(fiber::suspend_for(100ms, [](fiber::Wake) {})) << "nothing wakes it but its limit";
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

// The tail of a wait (what runs on the thread the fiber left once its start has handed the wake
// over: here, setting the wait's timer) may still run when the fiber has gone on elsewhere and
// ended, and the runtime is destroyed as soon as its last fiber ends: it lets the tail finish
// with the executor and the timing thread's context it uses. (Under the address sanitizer a
// runtime that did not would be caught using them freed.)
TEST(Fibers, TheRuntimeLetsTheTailOfAWaitFinish) {
  for (int round = 0; round < 200; ++round) {
    auto runtime = std::make_unique<Runtime>();
    std::atomic<bool> body_ended = false;
    std::promise<void> ended;
    ASSERT_TRUE(runtime->spawn_fiber([&] {
      EXPECT_TRUE(fiber::suspend_for(1h, [&](fiber::Wake wake) {
        wake();
        // A start slow to return: the fiber goes on and ends meanwhile.
        while (!body_ended.load()) std::this_thread::yield();
      }));
      body_ended = true;
      ended.set_value();
    }));
    ended.get_future().wait();
    runtime.reset();
  }
}

// A fiber past the executor's limit is refused and its function dropped; the children of run_all
// that cannot be had contribute nothing, the others run.
TEST(Fibers, AFiberPastTheLimitIsRefused) {
  Runtime runtime;
  CountingExecutor executor(runtime.fibers(), 3);
  fiber::Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fiber::spawn(executor, [&] { gate.wait(); }));
  bool ran = false;
  EXPECT_EQ(executor.live(), 2u);
  std::atomic<int> children = 0;
  on_fiber_of(executor, [&] {
    EXPECT_FALSE(fiber::spawn(executor, [&] { ran = true; })) << "a fourth";
    fiber::run_all(3, [&](std::size_t) { ++children; });
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(children.load(), 0) << "no child could be had while three fibers lived";
  gate.open();
  ASSERT_TRUE(executor.wait_until_idle(testsupport::kWaitLimit)) << "the fibers at the gate to end";
  on_fiber_of(executor, [&] { fiber::run_all(2, [&](std::size_t) { ++children; }); });
  EXPECT_EQ(children.load(), 2);
}

// What the process holds for its memory: its maps, and its page tables in kB.
struct MapsHeld {
  std::size_t maps = 0;
  std::size_t page_tables_kb = 0;
};

MapsHeld maps_held() {
  MapsHeld held;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++held.maps;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPTE:")) held.page_tables_kb = std::stoul(line.substr(6));
  return held;
}

// A crowd of fibers that waited and ended leaves its stacks kept for the next one; once it has
// been gone a while, the runtime unmaps them, and the maps and page tables come back within the
// bound that fiber.hpp states (2 x 64 maps, about 64 pages of tables) of what the process held
// before the crowd, the allocator's own growth aside.
TEST(Fibers, ACrowdsStacksGoOnceItHasBeenGoneAWhile) {
  constexpr std::size_t kMoreMaps = 2 * 64 + 64;
  constexpr std::size_t kMoreTablesKb = 64 * 4 + 512;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow of the stacks keeps its page tables after the stacks go: the maps alone.
  // Its shadow makes each stack's mapping and unmapping slow too: a crowd of two batches of the
  // trim (runtime.cpp) shows the same.
  constexpr bool kTablesCount = false;
  constexpr std::size_t kCrowd = 5'000;
#else
  constexpr bool kTablesCount = true;
  constexpr std::size_t kCrowd = 14'000;
#endif
  Runtime runtime;
  if (runtime.fiber_limit() < kCrowd) GTEST_SKIP() << "vm.max_map_count allows fewer fibers";
  const MapsHeld before = maps_held();
  fiber::Gate gate;
  for (std::size_t i = 0; i < kCrowd; ++i)
    ASSERT_TRUE(runtime.spawn_fiber([&gate] {
      volatile char frame[16 * 1024];  // as deep as a short route goes
      for (std::size_t at = 0; at < sizeof frame; at += 4096) frame[at] = 1;
      gate.wait();
    }));
  ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == kCrowd; }, "the crowd to wait"));
  gate.open();
  ASSERT_TRUE(runtime.fibers().wait_until_idle(testsupport::kWaitLimit)) << "the crowd to end";
  auto describe = [&] {
    const MapsHeld now = maps_held();
    return std::to_string(now.maps) + " maps and " + std::to_string(now.page_tables_kb) + " kB of page tables, from " +
           std::to_string(before.maps) + " and " + std::to_string(before.page_tables_kb);
  };
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const MapsHeld now = maps_held();
        return now.maps <= before.maps + kMoreMaps &&
               (!kTablesCount || now.page_tables_kb <= before.page_tables_kb + kMoreTablesKb);
      },
      "the crowd's stacks to be unmapped", describe));
}

// A fiber's stack without its guard page is never handed out. Here the kernel refuses every change
// of a mapping's protection, as it does once the process holds as many mappings as
// vm.max_map_count allows: the stack's guard cannot be made, and the fiber is refused.
TEST(FibersDeathTest, AStackWhoseGuardCannotBeMadeRefusesTheFiber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Inline final : fiber::Executor {
          void post(std::move_only_function<void()>) override { std::_Exit(3); }  // a fiber was started
          std::move_only_function<void()> post_after(std::chrono::milliseconds,
                                                     std::move_only_function<void()>) override {
            return [] {};
          }
        } executor;
        if (!refuse_mprotect()) std::_Exit(2);
        std::_Exit(fiber::spawn(executor, [] {}) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A fiber's request cancelled (its client has gone): its waits that know how to end early end —
// a gate's, and any given an `end` — later ones end at once, and its children share it; its other
// waits run on. Outside a fiber nothing is cancelled.
TEST(Fibers, ACancelledRequestEndsItsWaits) {
  Runtime runtime;
  auto cancel = std::make_shared<fiber::Cancel>();
  fiber::Gate shut;
  std::promise<std::vector<std::string>> seen;
  ASSERT_TRUE(runtime.spawn_fiber(
      [&] {
        std::vector<std::string> out;
        out.push_back(shut.wait() ? "opened" : "gate ended");
        out.push_back(fiber::cancelled() ? "cancelled" : "not cancelled");
        out.push_back(shut.wait() ? "opened" : "gate ended at once");
        std::shared_ptr<fiber::Wake> kept;
        out.push_back(fiber::wait([&](fiber::Wake wake) { kept = std::make_shared<fiber::Wake>(wake); }, std::nullopt,
                                  [&]() noexcept {
                                    ADD_FAILURE() << "a cancelled fiber starts no wait that can end";
                                  }) == fiber::Woken::Cancelled
                          ? "wait ended at once"
                          : "wait started");
        // A wait that cannot end early runs on.
        fiber::suspend([](fiber::Wake wake) { std::thread([wake] { wake(); }).detach(); });
        out.push_back("plain wait woken");
        // A cancelled request starts no children: nothing of theirs runs.
        std::vector<std::string> children(2, "child: not run");
        fiber::run_all(2, [&](std::size_t i) { children[i] = shut.wait() ? "child: opened" : "child: gate ended"; });
        out.insert(out.end(), children.begin(), children.end());
        seen.set_value(out);
      },
      cancel));
  ASSERT_TRUE(testsupport::eventually([&] { return shut.waiting() == 1; }, "the fiber to wait at the gate"));
  cancel->cancel();
  auto out = seen.get_future().get();
  EXPECT_EQ(out, (std::vector<std::string>{"gate ended", "cancelled", "gate ended at once", "wait ended at once",
                                           "plain wait woken", "child: not run", "child: not run"}));
  EXPECT_EQ(shut.waiting(), 0u);
  EXPECT_FALSE(fiber::cancelled()) << "outside a fiber";

  // A wait given an end is ended by it while it waits, and only then.
  auto second = std::make_shared<fiber::Cancel>();
  std::promise<fiber::Woken> how;
  std::shared_ptr<fiber::Wake> waker;
  std::atomic<int> ends = 0;
  std::atomic<bool> waiting = false;
  ASSERT_TRUE(runtime.spawn_fiber(
      [&] {
        how.set_value(fiber::wait(
            [&](fiber::Wake wake) {
              waker = std::make_shared<fiber::Wake>(wake);
              waiting = true;
            },
            std::nullopt,
            [&]() noexcept {
              ++ends;
              (*waker)();
            }));
        EXPECT_TRUE(fiber::suspend_for(60s, [](fiber::Wake wake) { wake(); })) << "later plain waits";
      },
      second));
  ASSERT_TRUE(testsupport::eventually([&] { return waiting.load(); }, "the fiber to wait"));
  second->cancel();
  second->cancel();
  EXPECT_EQ(how.get_future().get(), fiber::Woken::Cancelled);
  EXPECT_EQ(ends.load(), 1);
}

// Whose work a fiber does, and who else holds it, are its own and its children's; a thread has
// its own too.
TEST(Fibers, AFibersOwnerAndHoldersAreItsChildrens) {
  Runtime runtime;
  fiber::set_owner("thread");
  fiber::set_holders({"client:thread"});
  std::vector<std::string> owners(3);
  std::vector<std::vector<std::string>> holders(3);
  on_fiber(runtime, [&] {
    owners[0] = fiber::owner();
    holders[0] = fiber::holders();
    fiber::set_owner("ana");
    fiber::set_holders({"client:203.0.113.7", "network:203.0.113.0/24"});
    fiber::run_all(2, [&](std::size_t i) {
      owners[i + 1] = fiber::owner();
      holders[i + 1] = fiber::holders();
    });
  });
  EXPECT_EQ(owners, (std::vector<std::string>{"", "ana", "ana"}));
  const std::vector<std::string> ana{"client:203.0.113.7", "network:203.0.113.0/24"};
  EXPECT_EQ(holders, (std::vector<std::vector<std::string>>{{}, ana, ana}));
  EXPECT_EQ(fiber::owner(), "thread");
  EXPECT_EQ(fiber::holders(), std::vector<std::string>{"client:thread"});
  fiber::set_owner("");
  fiber::set_holders({});
}

}  // namespace
