// The concurrency core under many waits at once (bench/waits_bench; `make bench` runs it).
//
//   fibers  20,000 fibers wait at one gate, which then opens: the time until all of them wait
//           (their start and first wait), and until all of them have ended once woken; three
//           rounds in one process, the later ones on the stacks the first left (when they are
//           kept), and the memory the process holds after each
//   turns   32,000 keys take turns in a keyed queue (Turns, as the lanes, the lookups and the
//           transfers keep theirs): each key queues two items, then every item is taken in turn;
//           the cost of a push and of a take
//   lane    as many fibers as the runtime allows (up to 16,000), each with a key of its own, wait
//           for a lane whose one thread is held meanwhile; once it is let go, the time a piece
//           takes to be served (taken in turn under the lane's mutex, run, its fiber woken)
//   cancel  one request's children, as many as the runtime allows (up to 16,000), wait at a gate,
//           each wait registered with the request's cancel; the time from the gate's opening until
//           all have ended, each having taken its registration back
//   stacks  the process's memory maps and page tables before the fibers' rounds, just after them,
//           and 12 s after the last crowd (the cancel's) has gone (the runtime trims the stacks
//           kept beyond the recent peak of fibers)
//
// A benchmark, not a test: it asserts nothing. Rounds are few and whole, so figures move with the
// machine's load; compare runs made side by side.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/turns.hpp"
#include "lib/process.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

using runtime::Runtime;

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
using bench::resident_mb;

constexpr std::size_t kRouteStack = 64 * 1024;

// Waits (briefly sleeping) until done() holds; false after a minute.
template <class F>
bool wait_for(F done) {
  const auto until = Clock::now() + 1min;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The runtime's fibers without its limit, which vm.max_map_count sets (at its default, below
// 20,000): the stacks' maps stay within the kernel's bound all the same.
class Unbounded final : public fiber::Executor {
 public:
  explicit Unbounded(fiber::Executor& inner) : inner_(inner) {}
  ~Unbounded() override { (void)wait_until_idle(5min); }
  void post(std::move_only_function<void()> fn) override { inner_.post(std::move(fn)); }
  std::move_only_function<void()> post_after(std::chrono::milliseconds after,
                                             std::move_only_function<void()> fn) override {
    return inner_.post_after(after, std::move(fn));
  }

 private:
  fiber::Executor& inner_;
};

// Goes as deep into the fiber's stack as a route body does (its frames, the database's, the
// formatting of a page): the pages it touches are the stack's to give back when the fiber ends.
[[gnu::noinline]] void touch_stack() {
  volatile char frames[kRouteStack];
  for (std::size_t i = 0; i < sizeof frames; i += 4096) frames[i] = 1;
}

void fibers(Runtime& runtime) {
  constexpr std::size_t kFibers = 20'000;
  Unbounded executor(runtime.fibers());
  for (int round = 1; round <= 3; ++round) {
    fiber::Gate gate;
    const auto start = Clock::now();
    std::size_t spawned = 0;
    for (; spawned < kFibers; ++spawned)
      if (!fiber::spawn(executor, [&gate] {
            touch_stack();
            gate.wait();
          }))
        break;
    if (!wait_for([&] { return gate.waiting() == spawned; })) {
      std::printf("fibers: %zu of %zu never waited\n", spawned - gate.waiting(), spawned);
      return;
    }
    const double waiting = ms_since(start);
    const auto woken = Clock::now();
    gate.open();
    if (!executor.wait_until_idle(5min)) {
      std::printf("fibers: %zu never ended\n", executor.live());
      return;
    }
    std::printf("fibers, round %d: %zu waiting in %.0f ms, woken and ended in %.0f ms; resident %.0f MB\n", round,
                spawned, waiting, ms_since(woken), resident_mb());
  }
}

// The process's memory maps, and its page tables in MB.
std::string maps_and_tables() {
  std::size_t maps = 0;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) ++maps;
  double tables_mb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPTE:")) tables_mb = std::stod(line.substr(6)) / 1024;
  return fmt::format("{} maps, {:.1f} MB of page tables", maps, tables_mb);
}

struct Item {
  base::TurnsPlace<Item> place;
};

void turns() {
  constexpr std::size_t kKeys = 32'000;
  constexpr std::size_t kEach = 2;
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i)
    keys.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff));
  std::deque<Item> items(kKeys * kEach);
  base::Turns<Item, &Item::place> queue;
  const auto pushing = Clock::now();
  for (std::size_t round = 0; round < kEach; ++round)
    for (std::size_t k = 0; k < kKeys; ++k) queue.push(keys[k], items[round * kKeys + k]);
  const double pushed = ms_since(pushing);
  const auto taking = Clock::now();
  std::size_t taken = 0;
  while (queue.take()) ++taken;
  const double took = ms_since(taking);
  std::printf("turns: %zu keys, %zu items: %.3f us a push, %.3f us a take\n", kKeys, taken,
              pushed * 1000 / static_cast<double>(taken), took * 1000 / static_cast<double>(taken));
}

void lane(Runtime& runtime) {
  const std::size_t fibers = std::min<std::size_t>(16'000, runtime.fiber_limit() - 64);
  lanes::Lane lane(1);
  fiber::Gate release;
  std::atomic<bool> holding = false;
  std::jthread holder([&] {
    lane.run("held", [&] {
      holding = true;
      release.wait();
    });
  });
  (void)wait_for([&] { return holding.load(); });
  std::atomic<std::size_t> served = 0;
  for (std::size_t i = 0; i < fibers; ++i)
    if (!runtime.spawn_fiber([&, i] { (void)lane.run_or_drop(fmt::format("key-{}", i), [&] { ++served; }); })) break;
  if (!wait_for([&] { return lane.waiting() == fibers; })) {
    std::printf("lane: %zu of %zu pieces never queued\n", fibers - lane.waiting(), fibers);
    release.open();
    return;
  }
  const auto start = Clock::now();
  release.open();
  (void)wait_for([&] { return served.load() == fibers; });
  const double took = ms_since(start);
  (void)runtime.fibers().wait_until_idle(1min);
  std::printf("lane: %zu keys waiting on one thread: %.2f us a piece served (%.0f ms in all)\n", fibers,
              took * 1000 / static_cast<double>(fibers), took);
}

void cancel(Runtime& runtime) {
  const std::size_t children = std::min<std::size_t>(16'000, runtime.fiber_limit() - 64);
  fiber::Gate gate;
  std::atomic<bool> ended = false;
  if (!runtime.spawn_fiber(
          [&] {
            fiber::run_all(children, [&](std::size_t) { (void)gate.wait(); });
            ended = true;
          },
          std::make_shared<fiber::Cancel>()))
    return;
  if (!wait_for([&] { return gate.waiting() == children; })) {
    std::printf("cancel: %zu of %zu children never waited\n", children - gate.waiting(), children);
    gate.open();
    return;
  }
  const auto start = Clock::now();
  gate.open();
  (void)wait_for([&] { return ended.load(); });
  std::printf("cancel: %zu children of one request woken and ended in %.0f ms\n", children, ms_since(start));
  (void)runtime.fibers().wait_until_idle(1min);
}

}  // namespace

int main() {
  Runtime runtime;
  const std::string before = maps_and_tables();
  fibers(runtime);
  const std::string after = maps_and_tables();
  turns();
  lane(runtime);
  cancel(runtime);
  std::this_thread::sleep_for(12s);
  std::printf("stacks: before the fibers' rounds %s; just after them %s; 12 s after the last crowd %s\n",
              before.c_str(), after.c_str(), maps_and_tables().c_str());
  return 0;
}
