// Waiting for what a test expects to come: a line, a file, a row, a state. The limit holds on
// a heavily loaded machine (a process start-up may then take tens of seconds), and a wait that
// fails says what it waited for and what there was instead.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return state() == "done"; }, "the job to be done",
//                                       [&] { return "state " + state(); }));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/watchdog.hpp"

namespace testsupport {

// How many times longer than on a quiet machine the tests may take: TALLYROOM_TEST_PATIENCE,
// which ctest sets once per run from what slows the run (cmake/patience.cmake), or a person sets
// by hand; 1 when it is absent or not a number of at least 1.
inline double patience() {
  static const double value = [] {
    const char* text = std::getenv("TALLYROOM_TEST_PATIENCE");
    if (!text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(v) && v >= 1.0 ? v : 1.0;
  }();
  return value;
}

// `limit` stretched by the suite's patience: for a bound that only catches a hang, never for
// what a test measures.
inline std::chrono::milliseconds patient(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(std::llround(static_cast<double>(limit.count()) * patience()));
}

// How long a test waits at most for a process to start, a line to come or a state to be
// reached: a minute on a quiet machine, stretched by the suite's patience.
inline const std::chrono::seconds kWaitLimit{std::llround(60 * patience())};

// Asks `done` until it holds or `limit` passes, pausing a little longer each time (at most
// 50 ms). On failure the result names `what` and, when `seen` is given, what it describes at
// the end. While it waits, the watchdog's last step is the wait.
inline ::testing::AssertionResult eventually(const std::function<bool()>& done, std::string_view what,
                                             const std::function<std::string()>& seen = {},
                                             std::chrono::milliseconds limit = kWaitLimit) {
  using namespace std::chrono_literals;
  const WaitStep step(what);
  const auto start = std::chrono::steady_clock::now();
  for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms)) {
    if (done()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(pause);
  }
  auto failure = ::testing::AssertionFailure()
                 << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s for " << what;
  if (seen) failure << "; instead: " << seen();
  return failure;
}

}  // namespace testsupport
