// Fibers on the runtime's blocking pool (src/fiber.cpp, the executor of src/runtime.cpp): waits that
// give the thread back, wakes from anywhere (also before the fiber has left its thread), time
// limits, child fibers, the gate, the same primitives outside a fiber, and the check that no wait
// happens while the database lock is held.
#include "fiber.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// Runs fn on a fiber of the runtime and waits for it to end.
template <class Fn>
void on_fiber(Runtime& runtime, Fn fn) {
  std::promise<void> ended;
  runtime.spawn_fiber([&] {
    fn();
    ended.set_value();
  });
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
      {"twice", [](fiber::Wake wake) {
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
    runtime.spawn_fiber([&] {
      gate.wait();
      ended.count_down();
    });
  ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == kWaiting; }, "every fiber to wait on the gate",
                                      [&] { return std::to_string(gate.waiting()) + " waiting"; }));
  std::promise<int> other;
  runtime.spawn_fiber([&] { other.set_value(7); });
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

}  // namespace
