/*
 * Judges a late chunk by its place in the recording first, then by the time since the last
 * activity.
 */
#include "domain/late_audio.hpp"

namespace domain::late_audio {

Verdict verdict(std::int64_t offset_ms, std::int64_t stopped_ms, time::Instant last, time::Instant now,
                bool transcribing) {
  // Checked first, so a chunk beginning exactly at stopped_ms is AfterStop even once the window
  // has passed.
  if (offset_ms >= stopped_ms) return Verdict::AfterStop;
  if (transcribing || now - last >= kWindow) return Verdict::Closed;
  return Verdict::Take;
}

bool may_still_arrive(std::optional<time::Instant> last_chunk, time::Instant now, bool all_sent) {
  return !all_sent && last_chunk && now - *last_chunk < kWindow;
}

}  // namespace domain::late_audio
