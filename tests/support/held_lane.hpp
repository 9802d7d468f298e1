// Every thread of a lane (the password hashing lane of the test's context) held by the test until
// release (or the end of the scope, also when a check fails on the way), so that the hashing that
// logins and sign-ups ask for waits where the test can see it (lane.waiting()).
//
//   testsupport::HeldLane lane(app->context.hashing());
//   ASSERT_TRUE(lane.held());
//   ... logins queue ...
//   lane.release();
#pragma once

#include <atomic>
#include <cstddef>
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
    held_ =
        eventually([this, &lane] { return holding_ == lane.threads(); }, "every thread of the hashing lane to be held");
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
