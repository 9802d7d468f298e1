// The waiter that every queue of waits keeps with its items, its queue and the wait of one item
// (src/runtime/waiter.hpp): an end that comes before the start, during the wait or after a worker
// took the item, and ends that come twice; then the whole wait: served by a worker, refused at
// its start, ended by its limit while queued, and by its fiber's request cancelled. The queues
// that use it have tests of their own (fiber_test for the gate, lanes_test, the lookups' and the
// transfers' tests).
#include "runtime/waiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

enum class Step { Begin, End, Take };

struct Case {
  const char* why;
  std::vector<Step> steps;
  // What came of the steps, in their order: for a begin, whether it queued the item and kept the
  // wake; for an end, whether it handed a wake back; for a take, whether the queue gave the item.
  std::vector<bool> handed;
  bool waiting;
  bool taken;
  bool ended;
};

TEST(Waiter, WhoWakesTheItemWhateverTheOrderOfItsStartItsWorkerAndItsEnd) {
  const std::vector<Case> cases = {
      {"an end before the start: the start is refused and wakes at once",
       {Step::End, Step::Begin},
       {false, false},
       false,
       false,
       true},
      {"an end while it waits takes it out and hands the wake back once",
       {Step::Begin, Step::End},
       {true, true},
       false,
       false,
       true},
      {"a second end hands back nothing more",
       {Step::Begin, Step::End, Step::End},
       {true, true, false},
       false,
       false,
       true},
      {"two ends before the start: neither has a wake",
       {Step::End, Step::End, Step::Begin},
       {false, false, false},
       false,
       false,
       true},
      {"a worker takes it: an end after that leaves it to the worker",
       {Step::Begin, Step::Take, Step::End},
       {true, true, false},
       false,
       true,
       true},
      {"a worker takes it and no end comes", {Step::Begin, Step::Take}, {true, true}, false, true, false},
      {"an ended item is not there for a worker",
       {Step::Begin, Step::End, Step::Take},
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
              case Step::Begin:
                handed.push_back(waiter.begin(queue, "k", wake));
                if (!handed.back()) wake_to_call = wake;  // refused: the start wakes at once
                break;
              case Step::End:
                if (std::optional<fiber::Wake> back = waiter.end()) {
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
          EXPECT_EQ(queue.size(), waiter.waiting() ? 1u : 0u) << "queued exactly while it waits";
          if (!wake_to_call) wake_to_call = wake;  // still waiting: the test ends the wait itself
          (*wake_to_call)();
        },
        testsupport::patient(10s));
    EXPECT_EQ(how, fiber::Woken::Woke);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(waiter.waiting(), c.waiting);
    EXPECT_EQ(waiter.taken(), c.taken);
    EXPECT_EQ(waiter.ended(), c.ended);
    if (waiter.waiting()) (void)waiter.end();  // it may not go while queued
  }
}

// The whole wait of one item (wait_in): a worker takes it and wakes it; a start that is refused
// wakes at once with nothing queued; a limit that passes while it is queued ends the wait and takes
// it out before the wait returns; a fiber's request cancelled takes it out and wakes it. Each time
// the item is in no queue once the wait has returned.
TEST(Waiter, AWaitInAQueueLeavesTheItemInNoQueueHoweverItEnds) {
  std::mutex mutex;
  fiber::WaitQueue<fiber::Waiter> queue;
  auto admit = [&] { return &queue; };
  auto size = [&] {
    std::lock_guard lock(mutex);
    return queue.size();
  };

  {
    SCOPED_TRACE("a worker takes it");
    fiber::Waiter waiter;
    std::jthread worker([&] {
      ASSERT_TRUE(testsupport::eventually([&] { return size() == 1; }, "the item to queue"));
      std::optional<fiber::Wake> wake;
      {
        std::lock_guard lock(mutex);
        wake = queue.take()->wake;
      }
      (*wake)();
    });
    EXPECT_EQ(fiber::wait_in(mutex, waiter, "k", fiber::WaitEnds{}, admit), fiber::Woken::Woke);
    EXPECT_TRUE(waiter.taken());
    EXPECT_FALSE(waiter.ended());
  }
  {
    SCOPED_TRACE("the start is refused");
    fiber::Waiter waiter;
    bool queued = false;
    EXPECT_EQ(fiber::wait_in(
                  mutex, waiter, "k", fiber::WaitEnds{},
                  [] { return static_cast<fiber::WaitQueue<fiber::Waiter>*>(nullptr); }, [&] { queued = true; }),
              fiber::Woken::Woke);
    EXPECT_FALSE(queued);
    EXPECT_FALSE(waiter.taken());
  }
  {
    SCOPED_TRACE("its limit passes while it is queued");
    fiber::Waiter waiter;
    bool queued = false;
    EXPECT_EQ(fiber::wait_in(mutex, waiter, "k", fiber::WaitEnds{.limit = 20ms, .cancellable = true}, admit,
                             [&] { queued = true; }),
              fiber::Woken::TimedOut);
    EXPECT_TRUE(queued);
    EXPECT_FALSE(waiter.waiting());
    EXPECT_TRUE(waiter.ended());
    EXPECT_EQ(size(), 0u);
  }
  {
    SCOPED_TRACE("its fiber's request is cancelled");
    Runtime runtime;
    auto cancel = std::make_shared<fiber::Cancel>();
    std::promise<fiber::Woken> how;
    fiber::Waiter waiter;
    ASSERT_TRUE(runtime.spawn_fiber(
        [&] { how.set_value(fiber::wait_in(mutex, waiter, "k", fiber::WaitEnds{}, admit)); }, cancel));
    ASSERT_TRUE(testsupport::eventually([&] { return size() == 1; }, "the item to queue"));
    cancel->cancel();
    EXPECT_EQ(how.get_future().get(), fiber::Woken::Cancelled);
    EXPECT_TRUE(waiter.ended());
    EXPECT_FALSE(waiter.taken());
    EXPECT_EQ(size(), 0u);
  }
}

}  // namespace
