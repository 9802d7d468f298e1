// Lanes for long work (src/runtime/lanes.cpp): results and failures come back to the caller, keys take
// turns, fibers waiting for a lane hold none of the pool's threads, a cancelled request's work
// that has not begun is dropped, a key with enough waiting is refused at once, and a stopping
// server drops what waits; the class ahead and the others take turns, the bounds of a key, a
// group and a class refuse at once, a newcomer with nothing waiting takes a place in a full room,
// and work that waits past its limit is let go.
#include "runtime/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"
#include "support/held_lane.hpp"
#include "support/support.hpp"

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
    ASSERT_TRUE(runtime.spawn_fiber([&, i] {
      lane.run("key-" + std::to_string(i), [&] { release.wait(); });
      ended.count_down();
    }));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kWaiting - 1; },
                                      "every fiber to wait for the lane",
                                      [&] { return std::to_string(lane.waiting()) + " waiting"; }));
  std::promise<int> other;
  ASSERT_TRUE(runtime.spawn_fiber([&] { other.set_value(7); }));
  auto got = other.get_future();
  ASSERT_TRUE(
      testsupport::eventually([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              "a fiber that does not use the lane to run"));
  release.open();
  ended.wait();
}

// A request cancelled while its work waits for the lane (its client has gone): the work is dropped
// and nothing comes back; work already under way is waited for and comes back; a request
// cancelled before it asks does not queue at all.
TEST(Lanes, ACancelledRequestsWorkThatHasNotBegunIsDropped) {
  Runtime runtime;
  lanes::Lane lane(1);
  fiber::Gate release;
  std::atomic<bool> holding = false;
  auto running = std::make_shared<fiber::Cancel>();
  std::promise<std::optional<int>> under_way;
  ASSERT_TRUE(runtime.spawn_fiber(
      [&] {
        under_way.set_value(lane.run_or_drop("ana", [&] {
          holding = true;
          release.wait();
          return 1;
        }));
      },
      running));
  ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }, "the first piece to hold the lane's thread"));

  auto waiting = std::make_shared<fiber::Cancel>();
  std::atomic<bool> ran = false;
  std::promise<std::optional<int>> dropped;
  ASSERT_TRUE(runtime.spawn_fiber(
      [&] {
        dropped.set_value(lane.run_or_drop("bia", [&] {
          ran = true;
          return 2;
        }));
      },
      waiting));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 1; }, "the second piece to queue"));
  waiting->cancel();
  running->cancel();
  EXPECT_EQ(dropped.get_future().get(), std::nullopt);
  EXPECT_EQ(lane.waiting(), 0u);
  release.open();
  EXPECT_EQ(under_way.get_future().get(), std::optional<int>(1)) << "work under way is not dropped";
  EXPECT_FALSE(ran);

  std::promise<bool> never_asked;
  ASSERT_TRUE(
      runtime.spawn_fiber([&] { never_asked.set_value(lane.run_or_drop("cid", [&] { ran = true; })); }, waiting));
  EXPECT_FALSE(never_asked.get_future().get());
  EXPECT_FALSE(ran);
  EXPECT_EQ(lane.run_or_drop("dan", [] { return 3; }), std::optional<int>(3)) << "outside a fiber";
}

// The lane's one thread held; key "ana" may have two pieces waiting: her third is refused at
// once, never queued, while another key still queues. Then the lane lets go of what waits: those
// callers get Dropped, work given to `run` stays and runs, the held piece finishes.
TEST(Lanes, AKeyWithEnoughWaitingIsRefusedAndAStopDropsWhatWaits) {
  using Skipped = lanes::Lane::Skipped;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());

  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<std::pair<std::string, std::expected<int, Skipped>>> came_back;
  std::vector<std::jthread> callers;
  auto ask = [&](std::string name, std::string key) {
    const std::size_t before = lane.waiting();
    const std::size_t answered = [&] {
      std::lock_guard lock(mutex);
      return came_back.size();
    }();
    callers.emplace_back([&, name, key] {
      auto r = lane.run_in_turn(key, 2, [&] {
        std::lock_guard lock(mutex);
        ran.push_back(name);
        return 1;
      });
      std::lock_guard lock(mutex);
      came_back.emplace_back(name, r);
    });
    return testsupport::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return lane.waiting() == before + 1 || came_back.size() > answered;
        },
        "the piece to queue or come back");
  };
  ASSERT_TRUE(ask("ana-1", "ana"));
  ASSERT_TRUE(ask("ana-2", "ana"));
  ASSERT_TRUE(ask("ana-3", "ana"));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(came_back.size(), 1u);
    EXPECT_EQ(came_back[0].first, "ana-3");
    EXPECT_EQ(came_back[0].second, std::unexpected(Skipped::Crowded));
  }
  ASSERT_TRUE(ask("bia-1", "bia"));
  EXPECT_EQ(lane.waiting(), 3u);
  std::atomic<bool> kept_ran = false;
  callers.emplace_back([&] { lane.run("kept", [&] { kept_ran = true; }); });
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 4; }, "the piece given to run to queue"));

  lane.drop_waiting();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return came_back.size() == 4;
      },
      "the dropped pieces' callers to get their answer"));
  EXPECT_EQ(lane.waiting(), 1u) << "the piece given to run is not dropped";
  held.release();
  for (auto& c : callers) c.join();
  EXPECT_TRUE(kept_ran);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(ran.empty());
  for (const auto& [name, r] : came_back)
    EXPECT_EQ(r, std::unexpected(name == "ana-3" ? Skipped::Crowded : Skipped::Dropped)) << name;
}

// Pieces asked of a lane whose one thread the test holds, each on a thread of its own, in the
// order asked: what ran, in order, and what came back to each.
class Asking {
 public:
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;

  // The lane's thread held by `held`, which the end of the scope lets go (before joining the
  // callers), also when a check fails on the way.
  Asking(lanes::Lane& lane, testsupport::HeldLane& held) : lane_(lane), held_(held) {}
  ~Asking() { finish(); }

  // Asks for a piece named `name` in the turn (its key copied), in `groups` of at most
  // `group_most` pieces each, and waits until it waits or has come back.
  bool ask(std::string name, Turn turn, std::vector<std::string> groups = {},
           std::size_t group_most = lanes::Lane::kAnyNumber) {
    const std::size_t before = lane_.waiting();
    const std::size_t answered = [&] {
      std::lock_guard lock(mutex_);
      return came_back_.size();
    }();
    callers_.emplace_back([this, name, key = std::string(turn.key), groups, group_most, turn]() mutable {
      std::vector<lanes::Lane::Group> named;
      for (const std::string& g : groups) named.push_back({g, group_most});
      turn.key = key;
      turn.groups = named;
      auto r = lane_.run_in_turn(turn, [&] {
        std::lock_guard lock(mutex_);
        ran_.push_back(name);
        return 1;
      });
      std::lock_guard lock(mutex_);
      came_back_.emplace(name, r);
    });
    // Queued, or come back, and any piece it displaced come back too.
    return testsupport::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return lane_.waiting() + came_back_.size() == before + answered + 1;
        },
        "the piece to queue or come back");
  }

  // Lets the held thread go and waits for every caller.
  void finish() {
    held_.release();
    callers_.clear();
  }
  const std::vector<std::string>& ran() const { return ran_; }
  std::expected<int, Skipped> came_back(const std::string& name) const { return came_back_.at(name); }

 private:
  lanes::Lane& lane_;
  testsupport::HeldLane& held_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::map<std::string, std::expected<int, Skipped>> came_back_;
  std::vector<std::jthread> callers_;
};

// The lane's one thread held. Pieces queue in turns; the bounds of a key, of a group (two keys of
// one proxy) and of a class (all that is not ahead) refuse at once, but for a piece whose key has
// none waiting, which takes the place of the newest piece of the heaviest key or group instead.
// The pieces ahead have a class of their own; once the thread is free, the two classes take turns,
// one piece each, their keys in turn.
TEST(Lanes, TheClassesTakeTurnsAndEachHasItsOwnBounds) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  Asking asking(lane, held);
  auto others = [](std::string_view key) { return Turn{.key = key, .most_of_key = 1, .most_in_all = 4}; };
  auto ahead = [](std::string_view key) { return Turn{.key = key, .ahead = true, .most_in_all = 2}; };
  ASSERT_TRUE(asking.ask("proxy-ana", others("ana"), {"proxy"}, 2));
  ASSERT_TRUE(asking.ask("proxy-bia", others("bia"), {"proxy"}, 2));
  ASSERT_TRUE(asking.ask("proxy-cid", others("cid"), {"proxy"}, 2));  // the group is full
  ASSERT_TRUE(asking.ask("dan", others("dan")));
  ASSERT_TRUE(asking.ask("dan-again", others("dan")));  // the key is full
  ASSERT_TRUE(asking.ask("eva", others("eva")));
  ASSERT_TRUE(asking.ask("fay", others("fay")));  // the class is full: the proxy's newest goes
  ASSERT_TRUE(asking.ask("gil-ahead", ahead("gil")));
  ASSERT_TRUE(asking.ask("hal-ahead", ahead("hal")));
  ASSERT_TRUE(asking.ask("hal-ahead-again", ahead("hal")));  // full, and hal has one waiting
  EXPECT_EQ(lane.waiting(), 6u);

  asking.finish();
  const std::vector<std::string> order = {"gil-ahead", "proxy-ana", "hal-ahead", "dan", "eva", "fay"};
  EXPECT_EQ(asking.ran(), order);
  for (const char* refused : {"proxy-cid", "dan-again", "hal-ahead-again"})
    EXPECT_EQ(asking.came_back(refused), std::unexpected(Skipped::Crowded)) << refused;
  EXPECT_EQ(asking.came_back("proxy-bia"), std::unexpected(Skipped::Displaced));
}

// A full room (four places, the lane's one thread held) and a newcomer: whose piece goes, or
// whether the newcomer is refused.
TEST(Lanes, ANewcomerWithNothingWaitingTakesThePlaceOfTheHeaviestKeyOrGroupsNewest) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  struct Piece {
    std::string name, key;
    std::vector<std::string> groups;
  };
  struct Case {
    const char* why;
    std::vector<Piece> room;
    Piece newcomer;
    std::string displaced;  // empty: the newcomer is refused
  } cases[] = {
      {"a group of three: its newest",
       {{"a1", "a", {"net"}}, {"b1", "b", {"net"}}, {"c1", "c", {}}, {"d1", "d", {"net"}}},
       {"e1", "e", {}},
       "d1"},
      {"a key of two: its newest",
       {{"a1", "a", {}}, {"a2", "a", {}}, {"b1", "b", {}}, {"c1", "c", {}}},
       {"e1", "e", {}},
       "a2"},
      {"all alike: the one that came first",
       {{"a1", "a", {}}, {"b1", "b", {}}, {"c1", "c", {}}, {"d1", "d", {}}},
       {"e1", "e", {}},
       "a1"},
      {"a newcomer of the heaviest network takes a sibling's place",
       {{"a1", "a", {"net"}}, {"b1", "b", {"net"}}, {"c1", "c", {}}, {"d1", "d", {}}},
       {"e1", "e", {"net"}},
       "b1"},
      {"a newcomer with a piece waiting is refused",
       {{"a1", "a", {}}, {"a2", "a", {}}, {"b1", "b", {}}, {"c1", "c", {}}},
       {"c2", "c", {}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    lanes::Lane lane(1);
    testsupport::HeldLane held(lane);
    ASSERT_TRUE(held.held());
    Asking asking(lane, held);
    auto turn = [](const std::string& key) { return Turn{.key = key, .most_of_key = 3, .most_in_all = 4}; };
    for (const Piece& p : c.room) ASSERT_TRUE(asking.ask(p.name, turn(p.key), p.groups));
    ASSERT_TRUE(asking.ask(c.newcomer.name, turn(c.newcomer.key), c.newcomer.groups));
    EXPECT_EQ(lane.waiting(), 4u);
    asking.finish();
    for (const Piece& p : c.room) {
      const std::expected<int, Skipped> expected =
          p.name == c.displaced ? std::expected<int, Skipped>(std::unexpected(Skipped::Displaced)) : 1;
      EXPECT_EQ(asking.came_back(p.name), expected) << p.name;
    }
    const std::expected<int, Skipped> newcomer =
        c.displaced.empty() ? std::expected<int, Skipped>(std::unexpected(Skipped::Crowded)) : 1;
    EXPECT_EQ(asking.came_back(c.newcomer.name), newcomer);
  }
}

// Work that waits for a held lane longer than its caller allows is let go (Late) without
// running, on a fiber and on a thread alike; work with a longer limit, or none, stays.
TEST(Lanes, WorkWaitingPastItsLimitIsLetGo) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  using namespace std::chrono_literals;
  Runtime runtime;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());

  std::atomic<bool> ran_late = false;
  std::promise<std::expected<int, Skipped>> on_fiber;
  ASSERT_TRUE(runtime.spawn_fiber([&] {
    on_fiber.set_value(lane.run_in_turn(Turn{.key = "ana", .most_wait = 50ms}, [&] {
      ran_late = true;
      return 1;
    }));
  }));
  std::promise<std::expected<int, Skipped>> patient;
  std::jthread waits([&] {
    patient.set_value(lane.run_in_turn(Turn{.key = "bia", .most_wait = std::chrono::hours(1)}, [] { return 2; }));
  });
  auto on_thread = lane.run_in_turn(Turn{.key = "cid", .most_wait = 20ms}, [&] {
    ran_late = true;
    return 3;
  });
  EXPECT_EQ(on_thread, std::unexpected(Skipped::Late));
  EXPECT_EQ(on_fiber.get_future().get(), std::unexpected(Skipped::Late));
  EXPECT_EQ(lane.waiting(), 1u) << "the patient piece still waits";
  held.release();
  EXPECT_EQ(patient.get_future().get(), 2);
  EXPECT_FALSE(ran_late);
}

}  // namespace
