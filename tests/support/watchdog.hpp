// The watchdog of a test program run by ctest: shortly before the run's time limit
// (TALLYROOM_TEST_TIME_LIMIT, in seconds, which ctest gives each test with its limit) it prints
// on standard error the test still running, how long it has run and the last step it noted, so
// that a time-out says what was still going on. Without that variable it does nothing.
//
//   for (int run = 0; run < kRuns; ++run) {
//     testsupport::note_step(fmt::format("run {} of {}", run + 1, kRuns));
//     ...
//   }
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Notes what the running test does now; the watchdog prints the last note. A new test starts
// with none.
void note_step(std::string_view step);

// The step noted now ("" when none).
std::string noted_step();

// For its lifetime, the step is "waiting for `what`"; then the one noted before comes back.
class WaitStep {
 public:
  explicit WaitStep(std::string_view what);
  ~WaitStep();
  WaitStep(const WaitStep&) = delete;
  WaitStep& operator=(const WaitStep&) = delete;

 private:
  std::string before_;
};

}  // namespace testsupport
