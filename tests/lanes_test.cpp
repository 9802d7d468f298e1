// Lanes for long work (src/lanes.cpp): results and failures come back to the caller, keys take
// turns, and fibers waiting for a lane hold none of the pool's threads.
#include "lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fiber.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace {

TEST(Lanes, ResultsAndFailuresComeBackToTheCaller) {
  lanes::Lane lane(2);
  EXPECT_EQ(lane.run("a", [] { return std::string("feito"); }), "feito");
  int touched = 0;
  lane.run("a", [&] { touched = 1; });
  EXPECT_EQ(touched, 1);
  EXPECT_THROW(lane.run("a", []() -> int { throw std::runtime_error("falhou"); }), std::runtime_error);
  EXPECT_THROW(lane.run("a", [] { throw std::runtime_error("falhou"); }), std::runtime_error);
  EXPECT_EQ(lane.run("a", [] { return 3; }), 3) << "the lane goes on after a failure";
}

// One thread held by a piece of key "busy"; then five more of "busy" and one of "other" queue up:
// "other" runs right after the first of the five, not after all of them.
TEST(Lanes, KeysTakeTurns) {
  lanes::Lane lane(1);
  fiber::Gate release;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::vector<std::thread> callers;
  std::atomic<bool> holding = false;
  callers.emplace_back([&] {
    lane.run("busy", [&] {
      holding = true;
      release.wait();
      note("busy-0");
    });
  });
  ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }, "the first piece to hold the lane's thread"));
  auto queue = [&](std::string key, std::string name) {
    const std::size_t before = lane.waiting();
    callers.emplace_back([&lane, &note, key, name] { lane.run(key, [&] { note(name); }); });
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == before + 1; }, "the piece to queue"));
  };
  for (int i = 1; i <= 5; ++i) queue("busy", "busy-" + std::to_string(i));
  queue("other", "other");
  release.open();
  for (auto& t : callers) t.join();
  const std::vector<std::string> expected = {"busy-0", "busy-1", "other", "busy-2", "busy-3", "busy-4", "busy-5"};
  EXPECT_EQ(order, expected);
}

// More fibers than the pool has threads wait for a lane that is held: another fiber still runs.
TEST(Lanes, FibersWaitingForALaneHoldNoThread) {
  Runtime runtime;
  lanes::Lane lane(1);
  fiber::Gate release;
  constexpr int kWaiting = 64;
  std::latch ended(kWaiting);
  for (int i = 0; i < kWaiting; ++i)
    runtime.spawn_fiber([&, i] {
      lane.run("key-" + std::to_string(i), [&] { release.wait(); });
      ended.count_down();
    });
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kWaiting - 1; }, "every fiber to wait for the lane",
                                      [&] { return std::to_string(lane.waiting()) + " waiting"; }));
  std::promise<int> other;
  runtime.spawn_fiber([&] { other.set_value(7); });
  auto got = other.get_future();
  ASSERT_TRUE(testsupport::eventually([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                      "a fiber that does not use the lane to run"));
  release.open();
  ended.wait();
}

}  // namespace
