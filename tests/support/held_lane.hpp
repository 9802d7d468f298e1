// Every thread of a lane (the password hashing lane or the calendar reading lane of the test's
// context) held by the test until release (or the end of the scope, also when a check fails on the
// way), so that the work given to it (the hashing that logins and sign-ups ask for, the reading of
// calendars' texts) waits where the test can see it (lane.waiting()); and the order in which a lane
// starts its pieces, seen or stepped through by the test (LaneSteps).
//
//   testsupport::HeldLane lane(app->context.hashing());
//   ASSERT_TRUE(lane.held());
//   ... logins queue ...
//   lane.release();
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/lanes.hpp"
#include "runtime/waiter.hpp"
#include "support/wait.hpp"

namespace testsupport {

class HeldLane {
 public:
  explicit HeldLane(lanes::Lane& lane) {
    for (std::size_t i = 0; i < lane.threads(); ++i)
      holders_.emplace_back([this, &lane] {
        lane.run("held-by-the-test", [this] {
          ++holding_;
          gate_.wait();
        });
      });
    held_ = eventually([this, &lane] { return holding_ == lane.threads(); }, "every thread of the lane to be held");
  }
  ~HeldLane() { release(); }
  HeldLane(const HeldLane&) = delete;

  // True once every thread is held.
  bool held() const { return held_; }
  // Lets the threads go and waits until the test's pieces have ended.
  void release() {
    gate_.open();
    holders_.clear();
  }

 private:
  fiber::Gate gate_;
  std::atomic<std::size_t> holding_ = 0;
  bool held_ = false;
  std::vector<std::jthread> holders_;
};

}  // namespace testsupport

namespace testsupport {

// The pieces a lane starts, in the order they start, seen through its test hook (Lane::on_start)
// until the end of the scope. Stepping, each piece waits at the hook until the test lets it go
// (step, or go for every one from then on), so the lane goes no faster than the test says, and
// the test can see what waits and what came at each step, however fast or loaded the machine.
//
//   testsupport::LaneSteps steps(app->context.hashing(), testsupport::LaneSteps::Stepping);
//   ... the first piece stops at the hook, the others queue ...
//   steps.step();  // the first goes on, the lane takes the next, which stops at the hook
//   EXPECT_EQ(steps.started()[1], "192.0.2.1");
class LaneSteps {
 public:
  enum Mode { Watching, Stepping };

  explicit LaneSteps(lanes::Lane& lane, Mode mode = Watching) : lane_(lane) {
    if (mode == Watching) seen_->allowed = kEvery;
    // The hook holds what it touches: a lane's thread may still call it once the scope has ended.
    lane_.on_start([seen = seen_](std::string_view key) {
      std::unique_lock lock(seen->mutex);
      seen->started.emplace_back(key);
      seen->changed.notify_all();
      seen->changed.wait(lock, [&] { return seen->passed < seen->allowed; });
      ++seen->passed;
    });
  }
  // Lets every piece go and takes the hook away.
  ~LaneSteps() {
    go();
    lane_.on_start({});
  }
  LaneSteps(const LaneSteps&) = delete;

  // Lets `n` more pieces go past the hook.
  void step(std::size_t n = 1) {
    std::lock_guard lock(seen_->mutex);
    if (seen_->allowed != kEvery) seen_->allowed += n;
    seen_->changed.notify_all();
  }
  // Lets every piece go past the hook, those there now and those to come.
  void go() {
    std::lock_guard lock(seen_->mutex);
    seen_->allowed = kEvery;
    seen_->changed.notify_all();
  }

  // The keys of the pieces started (come to the hook), in order.
  std::vector<std::string> started() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->started;
  }
  std::size_t count() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->started.size();
  }
  // Waits until `n` pieces have come to the hook.
  ::testing::AssertionResult wait_started(std::size_t n) const {
    return eventually([&] { return count() >= n; }, fmt::format("{} pieces to start", n),
                      [&] { return fmt::format("{} started", count()); });
  }
  // Where `key` first started (0 for the first piece); none when it has not.
  std::optional<std::size_t> place_of(std::string_view key) const {
    std::lock_guard lock(seen_->mutex);
    for (std::size_t i = 0; i < seen_->started.size(); ++i)
      if (seen_->started[i] == key) return i;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kEvery = static_cast<std::size_t>(-1);
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    std::size_t allowed = 0;  // pieces that may pass the hook, in all
    std::size_t passed = 0;
  };
  lanes::Lane& lane_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace testsupport
