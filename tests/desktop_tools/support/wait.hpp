// Waiting for what a test expects to come: a line, a file, a row, a state. The limit holds on
// a heavily loaded machine (a process start-up may then take tens of seconds), and a wait that
// fails says what it waited for and what there was instead.
//
//   ASSERT_TRUE(desktop_test::eventually([&] { return state() == "done"; }, "the job to be done",
//                                       [&] { return "state " + state(); }));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace desktop_test {

// How long a test waits at most for a process to start, a line to come or a state to be reached.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Asks `done` until it holds or `limit` passes, pausing a little longer each time (at most
// 50 ms). On failure the result names `what` and, when `seen` is given, what it describes at
// the end.
inline ::testing::AssertionResult eventually(const std::function<bool()>& done, std::string_view what,
                                             const std::function<std::string()>& seen = {},
                                             std::chrono::milliseconds limit = kWaitLimit) {
  using namespace std::chrono_literals;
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

}  // namespace desktop_test
