/*
 * Checks that signals given before a wait merge into one stored wake-up, which the next wait
 * consumes, and that a signal reaches a waiter on another thread.
 */
#include "core/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Notifier, StoresOneWakeUp) {
  core::Notifier n;
  EXPECT_FALSE(n.wait_for(1ms)) << "nothing stored at first";
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait_for(1h)) << "a wake-up given before the wait ends it at once";
  EXPECT_FALSE(n.wait_for(1ms)) << "several signals count as one";
}

TEST(Notifier, WakesAWaiter) {
  core::Notifier n;
  auto waiter = std::async(std::launch::async, [&] { return n.wait_for(1h); });
  // The signal may come before or during the wait; either way it returns true.
  n.notify();
  ASSERT_EQ(waiter.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

}  // namespace
