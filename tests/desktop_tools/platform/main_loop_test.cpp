// The run loop: work from other threads, timers, termination signals and descriptors.
#include "main_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace {

using tools::platform::MainLoop;
using namespace std::chrono_literals;

TEST(MainLoop, RunsPostedWorkInOrderOnItsThread) {
  MainLoop loop;
  std::vector<int> seen;
  std::thread::id ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&, i] { seen.push_back(i); });
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      loop.stop();
    });
  });
  loop.run();
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoop, TimersFireOnScheduleUntilCancelled) {
  // Once with the loop free, once with the loop held up past every timer's time (as a busy
  // machine may hold it): the timers fire in the order of their times all the same.
  for (auto held : {0ms, 40ms}) {
    SCOPED_TRACE(held.count());
    MainLoop loop;
    std::vector<std::string> events;
    double start = tools::platform::uptime();
    if (held.count() > 0) {
      loop.post([&] {
        while (tools::platform::uptime() - start < 0.04) {
        }
      });
    }
    auto cancelled = loop.after(1ms, [&] { events.push_back("cancelled one-shot"); });
    loop.cancel(cancelled);
    loop.after(30ms, [&] { events.push_back("one-shot"); });
    int ticks = 0;
    MainLoop::Id repeating = 0;
    repeating = loop.every(5ms, [&] {
      events.push_back("tick");
      if (++ticks == 3) loop.cancel(repeating);  // a timer may cancel itself
    });
    loop.after(60ms, [&] { loop.stop(); });
    loop.run();
    EXPECT_GE(tools::platform::uptime() - start, 0.059);
    EXPECT_EQ(events, (std::vector<std::string>{"tick", "tick", "tick", "one-shot"}));
    loop.cancel(repeating);  // already gone: ignored
  }
}

TEST(MainLoop, TerminationSignalsHeldUntilTakenThenDelivered) {
  tools::platform::holdTerminationSignals();
  ::raise(SIGTERM);  // pending: no default action
  MainLoop loop;
  std::vector<int> got;
  loop.onTerminationSignals([&](int number) {
    got.push_back(number);
    if (got.size() == 1) {
      ::raise(SIGINT);
    } else {
      loop.stop();
    }
  });
  loop.after(desktop_test::kWaitLimit, [&] { loop.stop(); });  // bound
  loop.run();
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(MainLoop, WatchesADescriptorWithoutOwningIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  MainLoop loop;
  int calls = 0;
  MainLoop::Id watch = 0;
  watch = loop.watchReadable(fds[0], [&] {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    if (++calls == 2) {
      loop.cancel(watch);
      ASSERT_EQ(::write(fds[1], "z", 1), 1);  // no longer watched
      loop.after(20ms, [&] { loop.stop(); });
    }
  });
  ASSERT_EQ(::write(fds[1], "xy", 2), 2);
  loop.after(desktop_test::kWaitLimit, [&] { loop.stop(); });  // bound
  loop.run();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the descriptor must stay open";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(MainLoop, UptimeIsMonotonic) {
  double a = tools::platform::uptime();
  double b = tools::platform::uptime();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, b);
}

}  // namespace
