// The waiter that every queue of waits keeps with its items (src/runtime/waiter.hpp): an end that
// comes before the start, during the wait or after a worker took the item, and ends that come
// twice. The queues that use it have tests of their own (fiber_test, lanes_test, the lookups' and
// the transfers' tests).
#include "waiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wait.hpp"

namespace {

using namespace std::chrono_literals;

enum class Step { Begin, End, Take };

struct Case {
  const char* why;
  std::vector<Step> steps;
  // What came of the steps, in their order: for a begin, whether it kept the wake; for an end,
  // whether it handed a wake back; for a take, always a wake.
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
      {"an end while it waits hands the wake back once", {Step::Begin, Step::End}, {true, true}, false, false, true},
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
      {"begun, nothing else: it waits with its wake", {Step::Begin}, {true}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fiber::Waiter waiter;
    std::vector<bool> handed;
    std::optional<fiber::Wake> wake_to_call;  // the one that must end the wait
    // Outside a fiber the wait runs `start` on this thread and blocks until a wake comes: the wake
    // handed back by the end or taken by the worker must be the one given, or the wait times out.
    const fiber::Woken how = fiber::wait(
        [&](fiber::Wake wake) {
          for (Step step : c.steps) {
            switch (step) {
              case Step::Begin:
                handed.push_back(waiter.begin(wake));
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
                wake_to_call = waiter.take();
                handed.push_back(true);
                break;
            }
          }
          if (!wake_to_call) wake_to_call = wake;  // still waiting: the test ends the wait itself
          (*wake_to_call)();
        },
        testsupport::patient(10s));
    EXPECT_EQ(how, fiber::Woken::Woke);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(waiter.waiting(), c.waiting);
    EXPECT_EQ(waiter.taken(), c.taken);
    EXPECT_EQ(waiter.ended(), c.ended);
  }
}

}  // namespace
