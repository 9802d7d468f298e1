// The blocking pool: work handed over from many threads at once all runs, whether the pool's
// threads are busy, watching for work or asleep; a second piece handed over while a thread watches
// does not wait for the first. The threads' names: each after its row in the thread table.
//
// Covers src/runtime/runtime.cpp and src/runtime/context.cpp.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/lanes.hpp"
#include "support/support.hpp"

using runtime::Runtime;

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

// Two pieces handed over at once right after the pool ran a piece, while that piece's thread
// watches the queue for more: the watching thread takes the first, which waits for the second, and
// a sleeping thread takes the second. Repeated, the two handed over a few microseconds later each
// time, since the thread watches only for a moment.
TEST(BlockingPool, ASecondPieceHandedOverWhileAThreadWatchesDoesNotWaitForTheFirst) {
  Runtime runtime;
  for (int trial = 0; trial < 400; ++trial) {
    std::atomic<bool> ran = false;
    runtime.spawn_blocking([&] { ran = true; });
    // Watched without pausing, so that the two pieces come while the thread still watches.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (!ran.load() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(ran.load()) << "the first piece of trial " << trial;
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(trial % 40);
    while (std::chrono::steady_clock::now() < at) {
    }

    std::promise<void> second_ran;
    std::shared_future<void> second = second_ran.get_future().share();
    std::promise<bool> first_saw_it;
    runtime.spawn_blocking([&first_saw_it, second] {
      first_saw_it.set_value(second.wait_for(testsupport::kWaitLimit) == std::future_status::ready);
    });
    runtime.spawn_blocking([&second_ran] { second_ran.set_value(); });
    ASSERT_TRUE(first_saw_it.get_future().get()) << "trial " << trial << ": the second piece waited for the first";
  }
}

// The threads of this process, each by its id with its name, as `top -H` shows them.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out[task.path().filename().string()] = name;
  }
  return out;
}

// The threads started since `before` and still there, counted by name.
std::map<std::string, std::size_t> started_since(const std::map<std::string, std::string>& before) {
  std::map<std::string, std::size_t> out;
  for (const auto& [id, name] : threads_now())
    if (!before.contains(id)) ++out[name];
  return out;
}

TEST(ThreadNames, EveryThreadOfAContextGoesByItsRowsName) {
  const auto before = threads_now();
  runtime::Context context;
  const auto started = started_since(before);
  std::set<std::string> names;
  for (const auto& [name, count] : started) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"blocking pool", "hashing", "hashing keeper", "io", "lookup", "reading",
                                          "reading keeper", "timing", "transfer"}));
  EXPECT_EQ(started.at("transfer"), context.runtime().transfer_threads());
  EXPECT_EQ(started.at("hashing"), context.hashing().threads());
  EXPECT_EQ(started.at("reading"), context.reading().threads());
}

// A lane's threads go by its name and its keeper, which starts with it, by the name followed by
// " keeper"; a name longer than the system keeps is cut to its first 15 bytes.
TEST(ThreadNames, ALanesThreadsAndItsKeeperGoByItsName) {
  struct Case {
    std::string lane;
    std::string threads;
    std::string keeper;
  };
  for (const Case& c :
       {Case{"hashing", "hashing", "hashing keeper"}, Case{"calendar reading", "calendar readin", "calendar readin"}}) {
    const auto before = threads_now();
    lanes::Lane lane(2, c.lane);
    std::map<std::string, std::size_t> expected{{c.threads, 2}};
    ++expected[c.keeper];
    EXPECT_EQ(started_since(before), expected) << c.lane;
  }
}

}  // namespace
