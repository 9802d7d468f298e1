// The waiter that every queue of waits keeps with its items, its queue and the wait of one item
// (src/runtime/waiter.hpp): a withdrawal that comes before the enqueue, during the wait or after
// a worker took the item, and withdrawals that come twice; then the whole wait, every way it may
// end. The queues that use it have tests of their own (fiber_test for the gate, lanes_test, the
// lookups' and the transfers' tests).
#include "runtime/waiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

enum class Step { Enqueue, Withdraw, Take };

struct Case {
  const char* why;
  std::vector<Step> steps;
  // What came of the steps, in their order: for an enqueue, whether it queued the item and kept
  // the wake; for a withdrawal, whether it handed a wake back; for a take, whether the queue gave
  // the item.
  std::vector<bool> handed;
  bool queued;
  bool taken;
  bool withdrawn;
};

TEST(Waiter, WhoWakesTheItemWhateverTheOrderOfItsEnqueueItsWorkerAndItsWithdrawal) {
  const std::vector<Case> cases = {
      {"withdrawn before the enqueue: the enqueue is refused and wakes at once",
       {Step::Withdraw, Step::Enqueue},
       {false, false},
       false,
       false,
       true},
      {"withdrawn while it waits: it is taken out and the wake handed back once",
       {Step::Enqueue, Step::Withdraw},
       {true, true},
       false,
       false,
       true},
      {"a second withdrawal hands back nothing more",
       {Step::Enqueue, Step::Withdraw, Step::Withdraw},
       {true, true, false},
       false,
       false,
       true},
      {"withdrawn twice before the enqueue: neither has a wake",
       {Step::Withdraw, Step::Withdraw, Step::Enqueue},
       {false, false, false},
       false,
       false,
       true},
      {"a worker takes it: a withdrawal after that leaves it to the worker",
       {Step::Enqueue, Step::Take, Step::Withdraw},
       {true, true, false},
       false,
       true,
       true},
      {"a worker takes it and no withdrawal comes", {Step::Enqueue, Step::Take}, {true, true}, false, true, false},
      {"a withdrawn item is not there for a worker",
       {Step::Enqueue, Step::Withdraw, Step::Take},
       {true, true, false},
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fiber::WaitQueue<fiber::Waiter> queue;
    fiber::Waiter waiter;
    std::vector<bool> handed;
    std::optional<fiber::Wake> wake_to_call;  // the one that must end the wait
    // Outside a fiber the wait runs `start` on this thread and blocks until a wake comes: the wake
    // handed back by the end or given to the worker must be the one given, or the wait times out.
    const fiber::Woken how = fiber::wait(
        [&](fiber::Wake wake) {
          for (Step step : c.steps) {
            switch (step) {
              case Step::Enqueue:
                handed.push_back(waiter.enqueue(queue, "k", wake));
                if (!handed.back()) wake_to_call = wake;  // refused: the start wakes at once
                break;
              case Step::Withdraw:
                if (std::optional<fiber::Wake> back = waiter.withdraw()) {
                  handed.push_back(true);
                  wake_to_call = *back;
                } else {
                  handed.push_back(false);
                }
                break;
              case Step::Take:
                if (auto taken = queue.take()) {
                  EXPECT_EQ(&taken->item, &waiter);
                  wake_to_call = taken->wake;
                  handed.push_back(true);
                } else {
                  handed.push_back(false);
                }
                break;
            }
          }
          EXPECT_EQ(queue.size(), waiter.queued() ? 1u : 0u) << "in the queue exactly while it is queued";
          if (!wake_to_call) wake_to_call = wake;  // still waiting: the test ends the wait itself
          (*wake_to_call)();
        },
        testsupport::patient(10s));
    EXPECT_EQ(how, fiber::Woken::Woke);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(waiter.queued(), c.queued);
    EXPECT_EQ(waiter.taken(), c.taken);
    EXPECT_EQ(waiter.withdrawn(), c.withdrawn);
    if (waiter.queued()) (void)waiter.withdraw();  // it may not go while queued
  }
}

// What comes to an item in the whole wait (wait_queued), once it has joined its queue.
enum class Then {
  Served,         // a worker takes it and wakes it
  Refused,        // its owner refuses it at its start: it never joins a queue
  NoWait,         // its owner finds it nothing to wait for at its start: it never joins a queue
  NothingComes,   // its limit passes while it is queued
  TakenNotWoken,  // a worker takes it at once, and wakes it only once the wait has returned
  Cancelled,      // its fiber's request is cancelled
  OwnerLetsGo,    // its owner withdraws what waits (it stops) and wakes it
  JoinedThrows,   // its owner's `joined` step throws once it has joined its queue
};

struct WaitCase {
  const char* why;
  bool on_fiber;
  Then then;
  std::optional<std::chrono::milliseconds> limit;
  std::optional<fiber::Woken> how;  // none: the wait throws
  bool taken;
  bool withdrawn;
  int left;  // the times the owner's `left` ran
};

// Every way the whole wait of one item may end, on a fiber and on a blocked thread: each time the
// item is in no queue once the wait has returned, and the owner hears of it leaving its queue
// (`left`) exactly when the caller's side took it out. A limit that passes while the item is still
// queued withdraws it before the wait returns; one that passes while a worker has it leaves it to
// the worker, whose wake then comes to nobody; an owner's step that throws as the item joins
// takes it out of its queue before the throw leaves the wait.
TEST(Waiter, AWaitInAQueueLeavesTheItemInNoQueueHoweverItEnds) {
  using fiber::Woken;
  const std::vector<WaitCase> cases = {
      {"a worker takes it and wakes it", false, Then::Served, std::nullopt, Woken::Woke, true, false, 0},
      {"a worker takes it and wakes it, on a fiber", true, Then::Served, std::nullopt, Woken::Woke, true, false, 0},
      {"refused at its start: it wakes at once, never queued", false, Then::Refused, std::nullopt, Woken::Woke, false,
       false, 0},
      {"nothing to wait for at its start: it wakes at once, never queued", true, Then::NoWait, std::nullopt,
       Woken::Woke, false, false, 0},
      {"its limit passes while it is queued: it is withdrawn before the wait returns", false, Then::NothingComes, 20ms,
       Woken::TimedOut, false, true, 1},
      {"its limit passes while it is queued, on a fiber", true, Then::NothingComes, 20ms, Woken::TimedOut, false, true,
       1},
      {"its limit passes while a worker has it: it stays the worker's", false, Then::TakenNotWoken, 20ms,
       Woken::TimedOut, true, true, 0},
      {"its limit passes while a worker has it, on a fiber", true, Then::TakenNotWoken, 20ms, Woken::TimedOut, true,
       true, 0},
      {"its fiber's request is cancelled while it is queued", true, Then::Cancelled, std::nullopt, Woken::Cancelled,
       false, true, 1},
      {"its owner lets go of it, and keeps its own accounts", false, Then::OwnerLetsGo, std::nullopt, Woken::Woke,
       false, true, 0},
      {"its owner's step throws as it joins: it leaves its queue before the throw leaves the wait", false,
       Then::JoinedThrows, std::nullopt, std::nullopt, false, true, 1},
      {"its owner's step throws as it joins, on a fiber with a limit", true, Then::JoinedThrows, 10s, std::nullopt,
       false, true, 1},
  };
  std::mutex mutex;
  fiber::WaitQueue<fiber::Waiter> queue;
  auto size = [&] {
    std::lock_guard lock(mutex);
    return queue.size();
  };
  runtime::Runtime runtime;
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.why);
    fiber::Waiter waiter;
    int joined = 0;
    int left = 0;
    std::optional<fiber::Wake> kept;  // the wake of a worker that has not served it yet
    auto wait = [&] {
      return fiber::wait_queued(
          mutex, waiter, "k", fiber::WaitEnds{.limit = c.limit},
          [&] {
            using Admission = fiber::Admission<fiber::Waiter>;
            if (c.then == Then::Refused) return Admission::refused();
            if (c.then == Then::NoWait) return Admission::no_wait();
            return Admission::join(queue);
          },
          [&] {
            ++joined;
            if (c.then == Then::TakenNotWoken) kept = queue.take()->wake;
            if (c.then == Then::JoinedThrows) throw std::runtime_error("no room to count it");
          },
          [&]() noexcept { ++left; });
    };
    auto cancel = std::make_shared<fiber::Cancel>();
    std::promise<Woken> how;
    auto wait_into_how = [&] {
      try {
        how.set_value(wait());
      } catch (const std::runtime_error&) {
        how.set_exception(std::current_exception());
      }
    };
    std::jthread blocked;
    if (c.on_fiber) {
      ASSERT_TRUE(runtime.spawn_fiber(wait_into_how, cancel));
    } else {
      blocked = std::jthread(wait_into_how);
    }
    if (c.then == Then::Served || c.then == Then::Cancelled || c.then == Then::OwnerLetsGo) {
      ASSERT_TRUE(testsupport::eventually([&] { return size() == 1; }, "the item to queue"));
      std::vector<fiber::Wake> wakes;
      {
        std::lock_guard lock(mutex);
        if (c.then == Then::Served) wakes.push_back(queue.take()->wake);
        if (c.then == Then::OwnerLetsGo) wakes = queue.withdraw_all();
      }
      if (c.then == Then::Cancelled) cancel->cancel();
      for (const fiber::Wake& wake : wakes) wake();
    }
    auto ended = how.get_future();
    if (c.how) {
      EXPECT_EQ(ended.get(), *c.how);
    } else {
      EXPECT_THROW(ended.get(), std::runtime_error);
    }
    if (kept) (*kept)();  // the worker is done: its wake comes to nobody
    EXPECT_EQ(kept.has_value(), c.then == Then::TakenNotWoken);
    EXPECT_EQ(joined, c.then == Then::Refused || c.then == Then::NoWait ? 0 : 1);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(waiter.taken(), c.taken);
    EXPECT_EQ(waiter.withdrawn(), c.withdrawn);
    EXPECT_FALSE(waiter.queued());
    EXPECT_EQ(size(), 0u);
    std::lock_guard lock(mutex);
    if (waiter.queued()) (void)waiter.withdraw();  // it may not go while queued
  }
}

}  // namespace
