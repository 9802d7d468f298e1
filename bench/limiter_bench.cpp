// Limiter::check as the number of keys grows: 10^4, 10^5 and 10^6 distinct client keys (the
// X-Forwarded-For values a client may rotate), every window younger than an hour, so that no
// entry ages out and only the cap (Limiter::kMaxKeys) bounds the map.
//
//   BM_NewKeys/N      after each of N keys was used once, calls of the keys in turn: the cost of
//                     a call while somebody floods the limiter with new keys (with N above the
//                     cap, every call is a key the limiter has forgotten, and removes the oldest)
//   BM_OneKeyAmong/N  the calls of one user's key after N other keys went in: the cost that the
//                     flood adds to everybody else's calls
//   BM_CallThatForgetsAll  the one call that finds all Limiter::kMaxKeys windows an hour old and
//                     removes them: the longest a call waits
//
// Counters: "keys", the entries the map holds at the end; "heap_MB", the heap the limiter holds
// then (glibc's count of allocated bytes, before and after, so the keys' texts of the benchmark
// itself are left out).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"

namespace {

using namespace std::chrono_literals;

const domain::time::Instant kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};

// "login-client:" and a client address, as the login route writes them; made once per size.
const std::vector<std::string>& keys(std::size_t n) {
  static std::vector<std::unique_ptr<std::vector<std::string>>> made;
  for (const auto& k : made)
    if (k->size() == n) return *k;
  auto k = std::make_unique<std::vector<std::string>>();
  k->reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    k->push_back(fmt::format("login-client:10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff));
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

// The one call that finds every one of kMaxKeys windows an hour old and removes them all: the
// longest a call waits (each entry is removed once, so such a call comes at most once an hour).
void BM_CallThatForgetsAll(benchmark::State& state) {
  const auto& k = keys(Limiter::kMaxKeys);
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

BENCHMARK(BM_NewKeys)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OneKeyAmong)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CallThatForgetsAll)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
