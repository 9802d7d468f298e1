// Lanes for long work (src/runtime/lanes.cpp): results and failures come back to the caller, keys take
// turns, fibers waiting for a lane hold none of the pool's threads, a cancelled request's work
// that has not begun is dropped, a key with enough waiting is refused at once, and a stopping
// server drops what waits; the class ahead and the others take turns, networks take their turns as
// one holder, a full room lets go of the newest piece of a branch holding two more than the
// newcomer's (never the next in turn, and not when its caller has left) or else refuses her, a
// join whose allocations fail anywhere leaves the lane as it was, and work that waits past its
// limit, or past its share of the lane, is let go.
#include "runtime/lanes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <expected>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"
#include "support/failing_allocations.hpp"
#include "support/held_lane.hpp"
#include "support/support.hpp"

using runtime::Runtime;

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

  // Asks for a piece named `name` in the turn (its key copied), at `path`, and waits until it waits
  // or has come back.
  bool ask(std::string name, Turn turn, std::vector<std::string> path = {}) {
    const std::size_t before = lane_.waiting();
    const std::size_t answered = [&] {
      std::lock_guard lock(mutex_);
      return came_back_.size();
    }();
    callers_.emplace_back([this, name, key = std::string(turn.key), path = std::move(path), turn]() mutable {
      turn.key = key;
      turn.path = path;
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
  bool has_come_back(const std::string& name) {
    std::lock_guard lock(mutex_);
    return came_back_.contains(name);
  }

 private:
  lanes::Lane& lane_;
  testsupport::HeldLane& held_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
  std::map<std::string, std::expected<int, Skipped>> came_back_;
  std::vector<std::jthread> callers_;
};

// The lane's one thread held. Pieces queue in turns; the bound of a key refuses at once, and so
// does a full room when nobody gives way; in a full room a newcomer takes the place of the newest
// piece of a branch that holds two more than hers (a proxy's three clients, then two). The pieces
// ahead have a class of their own; once the thread is free, the two classes take turns, one piece
// each, their branches in turn.
TEST(Lanes, TheClassesTakeTurnsAndEachHasItsOwnBounds) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  Asking asking(lane, held);
  auto others = [](std::string_view key) { return Turn{.key = key, .most_of_key = 1, .room = 4}; };
  auto ahead = [](std::string_view key) { return Turn{.key = key, .ahead = true, .room = 2}; };
  ASSERT_TRUE(asking.ask("proxy-ana", others("ana"), {"proxy"}));
  ASSERT_TRUE(asking.ask("proxy-bia", others("bia"), {"proxy"}));
  ASSERT_TRUE(asking.ask("proxy-cid", others("cid"), {"proxy"}));
  ASSERT_TRUE(asking.ask("dan", others("dan")));        // the room is full
  ASSERT_TRUE(asking.ask("dan-again", others("dan")));  // the key is full
  ASSERT_TRUE(asking.ask("eva", others("eva")));        // the proxy's newest goes
  ASSERT_TRUE(asking.ask("fay", others("fay")));        // and its next newest
  ASSERT_TRUE(asking.ask("gil-ahead", ahead("gil")));
  ASSERT_TRUE(asking.ask("hal-ahead", ahead("hal")));
  ASSERT_TRUE(asking.ask("hal-ahead-again", ahead("hal")));  // full, and nobody holds two more
  EXPECT_EQ(lane.waiting(), 6u);

  asking.finish();
  const std::vector<std::string> order = {"gil-ahead", "proxy-ana", "hal-ahead", "dan", "eva", "fay"};
  EXPECT_EQ(asking.ran(), order);
  for (const char* refused : {"dan-again", "hal-ahead-again"})
    EXPECT_EQ(asking.came_back(refused), std::unexpected(Skipped::Crowded)) << refused;
  for (const char* displaced : {"proxy-cid", "proxy-bia"})
    EXPECT_EQ(asking.came_back(displaced), std::unexpected(Skipped::Displaced)) << displaced;
}

// A full room (four places, the lane's one thread held) and a newcomer: whose piece goes, or
// whether she is refused.
TEST(Lanes, AFullRoomLetsGoTheNewestOfABranchHoldingTwoMore) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  struct Piece {
    std::string name, key;
    std::vector<std::string> path;
  };
  struct Case {
    const char* why;
    std::vector<Piece> room;
    Piece newcomer;
    std::string displaced;  // empty: nobody, and the newcomer is refused
  } cases[] = {
      {"a network of three: its newest",
       {{"a1", "a", {"net"}}, {"b1", "b", {"net"}}, {"c1", "c", {}}, {"d1", "d", {"net"}}},
       {"e1", "e", {}},
       "d1"},
      {"a key of two: its newest",
       {{"a1", "a", {}}, {"a2", "a", {}}, {"b1", "b", {}}, {"c1", "c", {}}},
       {"e1", "e", {}},
       "a2"},
      {"within the newcomer's own network, a key of three beside her: its newest",
       {{"a1", "a", {"net"}}, {"a2", "a", {"net"}}, {"a3", "a", {"net"}}, {"b1", "b", {}}},
       {"e1", "e", {"net"}},
       "a3"},
      {"a newcomer of the heaviest network, her neighbours one piece each: refused",
       {{"a1", "a", {"net"}}, {"b1", "b", {"net"}}, {"c1", "c", {}}, {"d1", "d", {}}},
       {"e1", "e", {"net"}},
       ""},
      {"all alike: nobody is let go, and the newcomer is refused",
       {{"a1", "a", {}}, {"b1", "b", {}}, {"c1", "c", {}}, {"d1", "d", {}}},
       {"e1", "e", {}},
       ""},
      {"a newcomer with a piece waiting beside a key of two: refused",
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
    auto turn = [](const std::string& key) { return Turn{.key = key, .room = 4}; };
    for (const Piece& p : c.room) ASSERT_TRUE(asking.ask(p.name, turn(p.key), p.path));
    ASSERT_TRUE(asking.ask(c.newcomer.name, turn(c.newcomer.key), c.newcomer.path));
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

// A full room of three places, the lane's one thread held, in which a newcomer from a network of
// her own would take the place of the newest of a network holding two: each time an allocation of
// her join fails (at every point it makes one), she is refused (Crowded) or her caller gets
// std::bad_alloc, and the lane is as it was (the same pieces waiting, nobody let go); once nothing
// fails, she joins and takes that place, and the pieces left run.
TEST(Lanes, AJoinWhoseAllocationsFailAnywhereLeavesTheLaneAsItWas) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  Asking asking(lane, held);
  const Turn room{.key = "", .room = 3};
  ASSERT_TRUE(asking.ask("a1", room, {"net"}));
  ASSERT_TRUE(asking.ask("a2", room, {"net"}));
  ASSERT_TRUE(asking.ask("b1", room, {"other"}));
  // A key long enough to be allocated, a bound of its own, a limit: every allocation a join makes.
  const std::string key = "a newcomer whose key is longer than any kept in place";
  const std::vector<std::string> path = {"third network", "its address"};
  enum Outcome : int { Pending, Refused, Threw, Other };
  struct Attempt {
    std::atomic<int> outcome = Pending;
    std::atomic<bool> failed = false;
  };
  std::deque<Attempt> attempts;  // each outlives its caller's thread
  std::vector<std::jthread> joined;
  bool failed_somewhere = false;
  for (std::size_t at = 0;; ++at) {
    SCOPED_TRACE(fmt::format("allocation {} fails", at));
    Attempt& a = attempts.emplace_back();
    std::jthread attempt([&lane, &key, &path, &a, at] {
      testsupport::FailingAllocations failing(at);
      try {
        auto r = lane.run_in_turn(
            Turn{.key = key, .path = path, .most_of_key = 2, .room = 3, .most_wait = std::chrono::hours(1)},
            [] { return 2; });
        failing.stop();
        a.outcome = !r && r.error() == Skipped::Crowded ? Refused : Other;
      } catch (const std::bad_alloc&) {
        failing.stop();
        a.outcome = Threw;
      }
      a.failed = failing.failed();
    });
    ASSERT_TRUE(testsupport::eventually([&] { return a.outcome != Pending || asking.has_come_back("a2"); },
                                        "the newcomer to be refused or to take a place"));
    if (asking.has_come_back("a2")) {
      joined.push_back(std::move(attempt));  // it waits for its turn
      break;
    }
    attempt.join();
    failed_somewhere = true;
    EXPECT_TRUE(a.failed);
    EXPECT_NE(a.outcome, Other);
    EXPECT_EQ(lane.waiting(), 3u) << "the pieces waiting";
  }
  EXPECT_TRUE(failed_somewhere);
  EXPECT_EQ(asking.came_back("a2"), std::unexpected(Skipped::Displaced));
  EXPECT_EQ(lane.waiting(), 3u);
  asking.finish();
  joined.clear();
  EXPECT_EQ(asking.ran(), (std::vector<std::string>{"a1", "b1"}));
}

// A churn: twelve networks, each with one piece waiting (a new key each time) in a room of twelve
// places, each asking again as soon as its piece has run; and a newcomer who waits among them, the
// room full at times. Nobody is let go, and her piece runs within one round of the networks that
// were there when she came, the lane taking one piece at a time as the test lets it.
TEST(Lanes, AChurnOfHoldersOfOnePiecePushesNobodyOut) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::LaneSteps steps(lane, testsupport::LaneSteps::Stepping);
  constexpr int kHolders = 12;
  const Turn room{.key = "", .most_of_key = 1, .room = kHolders};
  std::atomic<bool> churning = true;
  std::mutex mutex;
  std::vector<std::string> let_go;
  std::vector<std::jthread> holders;
  // The churn ends, and the lane goes on, before the holders are waited for, also when a check
  // fails on the way.
  struct Stop {
    std::atomic<bool>& churning;
    testsupport::LaneSteps& steps;
    std::vector<std::jthread>& holders;
    ~Stop() {
      churning = false;
      steps.go();
      holders.clear();
    }
  } stop{churning, steps, holders};
  for (int h = 0; h < kHolders; ++h)
    holders.emplace_back([&, h] {
      for (int n = 0; churning; ++n) {
        const std::string key = fmt::format("h{}-{}", h, n);  // a new key of the same network each time
        const std::vector<std::string> path = {fmt::format("net{}", h)};
        Turn turn = room;
        turn.key = key;
        turn.path = path;
        auto r = lane.run_in_turn(turn, [] { return 1; });
        // A holder served may ask again before the lane has taken its next piece, and find the
        // room full of holders of one piece each: refused at the door, which pushes nobody out.
        if (!r && r.error() != Skipped::Crowded) {
          std::lock_guard lock(mutex);
          let_go.push_back(fmt::format("{}: {}", key, static_cast<int>(r.error())));
        }
      }
    });
  // One at the hook, the others waiting.
  ASSERT_TRUE(steps.wait_started(1));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kHolders - 1; }, "every holder to wait",
                                      [&] { return fmt::format("{} waiting", lane.waiting()); }));
  std::promise<std::expected<int, Skipped>> hers;
  auto her_answer = hers.get_future();
  holders.emplace_back([&] {
    Turn turn = room;
    turn.key = "her";
    hers.set_value(lane.run_in_turn(turn, [] { return 2; }));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kHolders; }, "her piece to wait"));
  // Each step: the piece at the hook runs, its holder asks again, and the lane takes the next.
  const std::size_t before = steps.count();
  while (!steps.place_of("her")) {
    ASSERT_LE(steps.count() - before, static_cast<std::size_t>(kHolders)) << "pieces started before hers";
    const std::size_t started = steps.count();
    steps.step();
    ASSERT_TRUE(steps.wait_started(started + 1));
    // All but the one at the hook wait.
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kHolders; }, "the holder served to ask again",
                                        [&] { return fmt::format("{} waiting", lane.waiting()); }));
  }
  churning = false;
  steps.go();
  EXPECT_EQ(her_answer.get(), 2);
  holders.clear();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(let_go.empty()) << let_go.front();
}

// The branches of a piece's path, the widest first, each take their turns as one holder: one piece
// of the network, whichever of its subnets and keys, then one of each other holder, round after
// round.
TEST(Lanes, GroupsTakeTheirTurnsAsOneHolder) {
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  Asking asking(lane, held);
  struct Piece {
    const char* name;
    const char* key;
    std::vector<std::string> path;
  } pieces[] = {
      {"n1", "n1", {"net", "sub1"}}, {"n2", "n2", {"net", "sub1"}}, {"n3", "n3", {"net", "sub2"}},
      {"n4", "n4", {"net", "sub2"}}, {"solo", "solo", {}},          {"p1", "p1", {"proxy"}},
      {"p2", "p2", {"proxy"}},
  };
  for (const Piece& p : pieces) ASSERT_TRUE(asking.ask(p.name, Turn{.key = p.key}, p.path));
  asking.finish();
  const std::vector<std::string> order = {"n1", "solo", "p1", "n3", "p2", "n2", "n4"};
  EXPECT_EQ(asking.ran(), order);
}

// The piece whose turn is next is never let go for a newcomer, even when it is the newest of the
// heaviest network's heaviest key: the network's other piece goes instead. (The lane served the group's first key,
// which then went to the back of the group's turns, behind the second.)
TEST(Lanes, ThePieceWhoseTurnIsNextIsNeverLetGo) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  lanes::Lane lane(1);
  testsupport::LaneSteps steps(lane, testsupport::LaneSteps::Stepping);
  std::mutex mutex;
  std::map<std::string, std::expected<int, Skipped>> came_back;
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return came_back.size();
  };
  std::vector<std::jthread> callers;
  const std::vector<std::string> net = {"net"};
  // Asks for a piece and waits until it waits or has come back, with any piece it let go.
  auto ask = [&](std::string name, std::string key, bool in_net) {
    const std::size_t before = lane.waiting() + answered();
    callers.emplace_back([&, name, key, in_net] {
      auto r = lane.run_in_turn(
          Turn{.key = key, .path = in_net ? std::span(net) : std::span<const std::string>(), .room = 3},
          [] { return 1; });
      std::lock_guard lock(mutex);
      came_back.emplace(name, r);
    });
    return testsupport::eventually([&] { return lane.waiting() + answered() == before + 1; }, "the piece to settle");
  };
  callers.emplace_back([&] { lane.run("first", [] {}); });
  ASSERT_TRUE(steps.wait_started(1));  // "first" holds the thread at the hook
  ASSERT_TRUE(ask("a1", "a", true));
  ASSERT_TRUE(ask("a2", "a", true));
  ASSERT_TRUE(ask("b1", "b", true));
  steps.step();  // "first" runs, and a1 comes to the hook: within the group, b's turn comes before a's now
  ASSERT_TRUE(steps.wait_started(2));
  ASSERT_EQ(steps.started()[1], "a");
  ASSERT_TRUE(ask("d1", "d", false));
  ASSERT_TRUE(ask("c1", "c", false));  // the room is full: a2, b1 of the group, and d1
  steps.go();
  callers.clear();
  EXPECT_EQ(came_back.at("b1"), 1) << "the next in turn";
  EXPECT_EQ(came_back.at("a2"), std::unexpected(Skipped::Displaced));
  EXPECT_EQ(came_back.at("c1"), 1);
  EXPECT_EQ(came_back.at("d1"), 1);
}

// A caller that has left (its request cancelled) before its piece joins a full room takes no
// place: nobody is let go for it, and it is dropped.
TEST(Lanes, ACallerWhoHasLeftLetsNobodyGo) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  Runtime runtime;
  lanes::Lane lane(1);
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  Asking asking(lane, held);
  auto turn = [](std::string_view key) { return Turn{.key = key, .room = 2}; };
  ASSERT_TRUE(asking.ask("a1", turn("a")));
  ASSERT_TRUE(asking.ask("a2", turn("a")));
  auto gone = std::make_shared<fiber::Cancel>();
  gone->cancel();
  std::promise<std::expected<int, Skipped>> left;
  ASSERT_TRUE(runtime.spawn_fiber([&] { left.set_value(lane.run_in_turn(turn("b"), [] { return 2; })); }, gone));
  EXPECT_EQ(left.get_future().get(), std::unexpected(Skipped::Dropped));
  EXPECT_EQ(lane.waiting(), 2u);
  asking.finish();
  EXPECT_EQ(asking.came_back("a1"), 1);
  EXPECT_EQ(asking.came_back("a2"), 1) << "let go for a caller who had left";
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

  std::promise<std::expected<int, Skipped>> patient;
  std::jthread waits([&] {
    patient.set_value(lane.run_in_turn(Turn{.key = "bia", .most_wait = std::chrono::hours(1)}, [] { return 2; }));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 1; }, "the patient piece to wait"));
  std::atomic<bool> ran_late = false;
  std::promise<std::expected<int, Skipped>> on_fiber;
  ASSERT_TRUE(runtime.spawn_fiber([&] {
    on_fiber.set_value(lane.run_in_turn(Turn{.key = "ana", .most_wait = 50ms}, [&] {
      ran_late = true;
      return 1;
    }));
  }));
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

// A limit with the share of the lane (Turn::wait_share) is at least as long as a piece of each
// holder waiting takes, at the pace of the lane's last pieces, twice over: beside a lane whose last
// piece took a second, a piece that may wait 20 ms but for its share (two seconds, for itself
// alone) outlasts one that may wait 20 ms, and runs once the lane goes on. Time is what this is
// about: the pace is a piece that sleeps.
TEST(Lanes, AWaitWithItsShareOutlastsItsLimitOnASlowLane) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  using namespace std::chrono_literals;
  lanes::Lane lane(1);
  lane.run("slow", [] { std::this_thread::sleep_for(1s); });
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  std::promise<std::expected<int, Skipped>> shared;
  std::jthread waits([&] {
    shared.set_value(lane.run_in_turn(Turn{.key = "ana", .most_wait = 20ms, .wait_share = true}, [] { return 1; }));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 1; }, "the piece with its share to wait"));
  const auto alone = lane.run_in_turn(Turn{.key = "bia", .most_wait = 20ms}, [] { return 2; });
  EXPECT_EQ(alone, std::unexpected(Skipped::Late));
  EXPECT_EQ(lane.waiting(), 1u) << "the piece with its share was let go as early";
  held.release();
  EXPECT_EQ(shared.get_future().get(), 1);
}

// A piece's share is counted when its wait would be up, not when it came, and by the turns of its
// own round: the first of a crowd to come, whose share was then its own alone (two seconds, beside
// a last piece of a second), is not let go while twenty holders that came after it wait for their
// turns too, whether they stand beside its network or inside it (twenty addresses of one network
// are twenty turns of its round, not one); a piece that may wait three seconds, come after them
// all, is let go first. Time is what this is about.
TEST(Lanes, AShareGrowsWithTheHoldersThatComeAfter) {
  using Skipped = lanes::Lane::Skipped;
  using Turn = lanes::Lane::Turn;
  using namespace std::chrono_literals;
  constexpr std::size_t kAfter = 20;
  const std::vector<std::string> no_network;
  const std::vector<std::string> one_network{"2001:db8::/32"};
  for (const auto* network : {&no_network, &one_network}) {
    SCOPED_TRACE(network->empty() ? "holders beside it" : "holders inside its network");
    lanes::Lane lane(1);
    lane.run("slow", [] { std::this_thread::sleep_for(1s); });
    testsupport::HeldLane held(lane);
    ASSERT_TRUE(held.held());
    std::promise<std::expected<int, Skipped>> first;
    auto first_answer = first.get_future();
    std::jthread comes_first([&] {
      first.set_value(lane.run_in_turn(Turn{.key = "ana", .path = *network, .most_wait = 20ms, .wait_share = true},
                                       [] { return 1; }));
    });
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 1; }, "the first piece to wait"));
    std::vector<std::jthread> after;
    for (std::size_t i = 0; i < kAfter; ++i)
      after.emplace_back([&lane, &network, i] {
        (void)lane.run_in_turn(Turn{.key = fmt::format("h{}", i), .path = *network}, [] { return 0; });
      });
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == 1 + kAfter; }, "the holders after it to wait"));
    const auto clock = lane.run_in_turn(Turn{.key = "bia", .path = *network, .most_wait = 3s}, [] { return 2; });
    EXPECT_EQ(clock, std::unexpected(Skipped::Late));
    EXPECT_EQ(first_answer.wait_for(0s), std::future_status::timeout)
        << "the first piece was let go before its share of the holders now waiting";
    held.release();
    EXPECT_EQ(first_answer.get(), 1);
  }
}

}  // namespace
