// Compiled into each test program itself (not into a library, whose unreferenced objects the
// linker would leave out): the listener registers itself when the program starts.
#include "support/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// ctest's clock for the limit starts when it starts the program: this is as close as the
// program comes to that moment.
const Clock::time_point kProgramStart = Clock::now();

// The run's time limit in seconds, from TALLYROOM_TEST_TIME_LIMIT; none when absent or not a
// whole positive number.
std::optional<long> time_limit() {
  const char* text = std::getenv("TALLYROOM_TEST_TIME_LIMIT");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0) return std::nullopt;
  return seconds;
}

// When the watchdog speaks: a tenth of the limit before its end, at least 5 s before it, and
// never before half of it.
Clock::duration warning_after(long limit_seconds) {
  const long margin = std::max(5L, limit_seconds / 10);
  const long at = std::max(limit_seconds - margin, limit_seconds / 2);
  return std::chrono::seconds(at);
}

long seconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// What the watchdog reads. Never destroyed: a program that ends without the end of its test run
// (exit() in a test) must not destroy what the watchdog's thread still waits on.
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
  std::string test;  // "" between tests
  Clock::time_point test_start{};
  std::string step;
  std::thread thread;
};

State& state() {
  static State* s = new State;
  return *s;
}

void watch(long limit_seconds) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.wake.wait_until(lock, kProgramStart + warning_after(limit_seconds), [&] { return s.ended; })) return;
  const auto now = Clock::now();
  std::string running = s.test.empty() ? std::string("no test (between tests, or setting up)")
                                       : s.test + " (for " + std::to_string(seconds_between(s.test_start, now)) + " s)";
  std::fprintf(stderr,
               "\nwatchdog: %ld s of this run's %ld s time limit have passed; still running: %s; "
               "last step: %s\n",
               seconds_between(kProgramStart, now), limit_seconds, running.c_str(),
               s.step.empty() ? "none noted" : s.step.c_str());
  std::fflush(stderr);
}

class Watchdog : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (auto limit = time_limit()) state().thread = std::thread(watch, *limit);
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.test = std::string(info.test_suite_name()) + "." + info.name();
    s.test_start = Clock::now();
    s.step.clear();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.test.clear();
    s.step.clear();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    State& s = state();
    {
      std::lock_guard lock(s.mutex);
      s.ended = true;
    }
    s.wake.notify_all();
    if (s.thread.joinable()) s.thread.join();
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace

void note_step(std::string_view step) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.step = step;
}

std::string noted_step() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.step;
}

WaitStep::WaitStep(std::string_view what) : before_(noted_step()) {
  note_step("waiting for " + std::string(what) + (before_.empty() ? "" : " (after: " + before_ + ")"));
}

WaitStep::~WaitStep() { note_step(before_); }

}  // namespace testsupport
