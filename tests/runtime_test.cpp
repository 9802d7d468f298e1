// The blocking pool: work handed over from many threads at once all runs, whether the pool's
// threads are busy, watching for work or asleep.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(BlockingPool, EveryTaskRunsOnceWhateverTheHandOverPace) {
  Runtime runtime;
  // Bursts with pauses between them, so that tasks arrive while the threads run, watch the queue
  // and sleep; a lost wake-up would leave the latch waiting (and the test timing out).
  constexpr int kPosters = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 50;
  std::atomic<int> ran{0};
  std::latch done(kPosters * kRounds * kPerRound);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i)
          runtime.spawn_blocking([&] {
            ran.fetch_add(1);
            done.count_down();
          });
        if ((r + p) % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  for (auto& t : posters) t.join();
  done.wait();
  EXPECT_EQ(ran.load(), kPosters * kRounds * kPerRound);
}

TEST(BlockingPool, ASlowTaskDoesNotHoldUpTheOthers) {
  Runtime runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  runtime.spawn_blocking([&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::promise<int> quick;
  runtime.spawn_blocking([&] { quick.set_value(7); });
  EXPECT_EQ(quick.get_future().get(), 7);
  release.set_value();
}

TEST(BlockingPool, TasksMayOwnWhatOnlyMoves) {
  Runtime runtime;
  auto owned = std::make_unique<int>(41);
  std::promise<int> out;
  runtime.spawn_blocking([p = std::move(owned), &out] { out.set_value(*p + 1); });
  EXPECT_EQ(out.get_future().get(), 42);
}

}  // namespace
