// Limiter::check while the keys flood in, and the memory the limiter holds at its cap.
//
//   BM_NewKeys/N      after each of N client keys of one kind ("login-client:" and an address a
//                     client may rotate) was used once, calls of the keys in turn, every window
//                     younger than an hour: the cost of a call during such a flood (with N above
//                     Limiter::kMaxKeysPerKind, every call is a key the limiter let go, and lets
//                     another go for it)
//   BM_OneKeyAmong/N  the calls of one user's key after N keys of another kind went in: the cost
//                     that the flood adds to everybody else's calls
//   BM_CallThatForgetsAll  the one call that finds a table's kMaxKeysPerKind windows an hour old
//                     and lets them all go: the longest a call waits
//   BM_FullTable/L    one kind's table filled to its cap with keys of L characters ("login:" and
//                     an address; 60,000 is what the login form lets through)
//   BM_AllKindsFull   every kind of key the server uses, each table at its cap: the most the
//                     limiter ever holds
//
// Counters: "keys", the keys held at the end; "heap_MB", the heap the limiter holds then (glibc's
// count of allocated bytes, before and after, so the keys' texts of the benchmark itself are left
// out).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/limiter.hpp"

using core::Limiter;

namespace {

using namespace std::chrono_literals;

const domain::time::Instant kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};

std::string address(std::size_t i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff); }

// "login-client:" and a client address, as the login route writes them; made once per size.
const std::vector<std::string>& keys(std::size_t n) {
  static std::vector<std::unique_ptr<std::vector<std::string>>> made;
  for (const auto& k : made)
    if (k->size() == n) return *k;
  auto k = std::make_unique<std::vector<std::string>>();
  k->reserve(n);
  for (std::size_t i = 0; i < n; ++i) k->push_back("login-client:" + address(i));
  made.push_back(std::move(k));
  return *made.back();
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void report(benchmark::State& state, const Limiter& limiter, std::size_t heap_before) {
  state.counters["keys"] = static_cast<double>(limiter.size());
  state.counters["heap_MB"] = static_cast<double>(heap_in_use() - heap_before) / 1e6;
}

// A limiter that has seen each of the keys once, a microsecond apart from `now` on (which it
// moves past the last call): a million calls stay well inside the hour.
std::unique_ptr<Limiter> filled(const std::vector<std::string>& k, domain::time::Instant& now) {
  auto limiter = std::make_unique<Limiter>();
  for (const std::string& key : k) {
    (void)limiter->check(key, 30, 600, now);
    now += 1us;
  }
  return limiter;
}

void BM_NewKeys(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  const std::size_t heap_before = heap_in_use();
  auto now = kStart;
  auto limiter = filled(k, now);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = limiter->check(k[i], 30, 600, now);
    benchmark::DoNotOptimize(r);
    if (++i == k.size()) i = 0;
    now += 1us;
  }
  report(state, *limiter, heap_before);
}

void BM_OneKeyAmong(benchmark::State& state) {
  const auto& k = keys(static_cast<std::size_t>(state.range(0)));
  const std::size_t heap_before = heap_in_use();
  auto now = kStart;
  auto limiter = filled(k, now);
  for (auto _ : state) {
    auto r = limiter->check("search:4f1c2a9e-7b7d-4c55-9a1e-0d6f3c2b8e11", 120, 60, now);
    benchmark::DoNotOptimize(r);
    now += 1us;
  }
  report(state, *limiter, heap_before);
}

// The one call that finds every one of a table's windows an hour old and lets them all go (each
// window goes once, so such a call comes at most once an hour per kind).
void BM_CallThatForgetsAll(benchmark::State& state) {
  const auto& k = keys(Limiter::kMaxKeysPerKind);
  for (auto _ : state) {
    state.PauseTiming();
    auto now = kStart;
    auto limiter = filled(k, now);
    state.ResumeTiming();
    auto r = limiter->check("login-client:192.0.2.1", 30, 600, now + 1h);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    state.counters["keys"] = static_cast<double>(limiter->size());
    limiter.reset();
    state.ResumeTiming();
  }
}

void BM_FullTable(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    Limiter limiter;
    auto now = kStart;
    for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind; ++i) {
      std::string key = fmt::format("login:{}@", i);
      key.resize(std::max(key.size(), length), 'a');
      (void)limiter.check(key, 8, 600, now);
      now += 1us;
    }
    report(state, limiter, heap_before);
  }
}

// The kinds of key of the server's callers (the single keys "embed" and "hook:…" hold one each).
constexpr std::string_view kKinds[] = {
    "login:", "login-client:", "signup:", "search:", "chunk:", "calendar-add:", "calendar-oauth:", "calendar-host:"};

void BM_AllKindsFull(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    Limiter limiter;
    auto now = kStart;
    for (std::string_view kind : kKinds) {
      for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind; ++i) {
        (void)limiter.check(fmt::format("{}{}", kind, address(i)), 8, 600, now);
        now += 1us;
      }
    }
    (void)limiter.check("embed", 30, 60, now);
    (void)limiter.check("hook:calendar", 300, 60, now);
    (void)limiter.check("hook:calendar-refused", 300, 60, now);
    report(state, limiter, heap_before);
  }
}

BENCHMARK(BM_NewKeys)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OneKeyAmong)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CallThatForgetsAll)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTable)->Arg(40)->Arg(60'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllKindsFull)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
