/*
 * Checks the two decisions about audio that arrives after a capture was stopped: what to do with
 * one chunk, and whether more may still be expected. Both measure time since the last chunk
 * against `kWindow`, and both treat the window as over once exactly `kWindow` has passed. The
 * current time is passed in as an argument, so the tests need no clock and no waiting.
 */
#include "domain/late_audio.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using domain::late_audio::kWindow;
using domain::late_audio::Verdict;

// An arbitrary fixed instant that the other times are computed from. The second test uses it as
// the current time.
const domain::time::Instant kStop = domain::time::Instant{} + 1000h;

TEST(LateAudio, AStoppedCaptureTakesWhatWasRecordedBeforeItsStopWhileItComes) {
  struct Case {
    const char* why;
    // Where the chunk begins within the recording. The stop is at 30,000 ms in each case, so
    // 29,999 is still before it and 30,000 already counts as after.
    std::int64_t offset_ms;
    domain::time::Instant last;
    std::chrono::milliseconds since_last;
    bool transcribing;
    Verdict verdict;
  } cases[] = {
      {"recorded before the stop, at once", 29'999, kStop, 0s, false, Verdict::Take},
      {"the first chunk of the recording", 0, kStop, 1s, false, Verdict::Take},
      {"just inside the window", 10'000, kStop, kWindow - 1ms, false, Verdict::Take},
      {"the window runs again from the last chunk taken", 10'000, kStop + 5min, kWindow - 1ms, false, Verdict::Take},
      {"past the window", 10'000, kStop, kWindow, false, Verdict::Closed},
      {"the transcription has begun", 10'000, kStop, 0s, true, Verdict::Closed},
      {"begins at the stop", 30'000, kStop, 0s, false, Verdict::AfterStop},
      {"after the stop, whatever the window", 45'000, kStop, kWindow, true, Verdict::AfterStop},
  };
  // The current time is `last` plus `since_last`. The last row shows the order of the checks: a
  // chunk from after the stop gets `AfterStop` even though the window is over and the
  // transcription has begun.
  for (const auto& c : cases)
    EXPECT_EQ(domain::late_audio::verdict(c.offset_ms, 30'000, c.last, c.last + c.since_last, c.transcribing),
              c.verdict)
        << c.why;
}

TEST(LateAudio, AudioMayStillArriveOnlyFromElsewhereAndWhileChunksCame) {
  struct Case {
    const char* why;
    std::optional<std::chrono::milliseconds> chunk_age;  // none: no chunk was taken
    bool all_sent;
    bool arriving;
  } cases[] = {
      {"a chunk a moment ago, stopped elsewhere", 2s, false, true},
      {"a chunk just inside the window", kWindow - 1ms, false, true},
      {"the last chunk long ago: no tab sends", kWindow, false, false},
      {"no chunk at all", std::nullopt, false, false},
      {"the recording browser stopped with everything sent", 0s, true, false},
  };
  for (const auto& c : cases) {
    std::optional<domain::time::Instant> last;
    // Stays empty when no chunk was taken, which has to read as nothing more to come, and not as a
    // chunk of age zero.
    if (c.chunk_age) last = kStop - *c.chunk_age;
    EXPECT_EQ(domain::late_audio::may_still_arrive(last, kStop, c.all_sent), c.arriving) << c.why;
  }
}

}  // namespace
