// Audio that reaches a recording after its stop: what was recorded before the stop still belongs
// to it for a while, so that a stop pressed in one tab or device does not lose what another has
// recorded and not yet sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "domain/time.hpp"

namespace domain::late_audio {

// How long a stopped capture still takes the audio recorded before its stop: this long after the
// stop, and again after each such chunk it took (while the tab that recorded it still sends). Its
// transcription waits as long for that audio, unless the stop said none is to come.
inline constexpr std::chrono::milliseconds kWindow{120'000};

enum class Verdict : std::uint8_t {
  Take,       // recorded before the stop and in time: stored, and transcribed with the rest
  AfterStop,  // begins at or after the stop: no part of the recording
  Closed,     // too late: the transcription has begun, or the window has passed
};

// What a stopped capture makes of a new chunk that begins `offset_ms` into the recording, when
// the recording had reached `stopped_ms` at the stop. `last` is the later of the stop and the
// last chunk the capture took; `transcribing` tells that its transcription has begun.
Verdict verdict(std::int64_t offset_ms, std::int64_t stopped_ms, time::Instant last, time::Instant now,
                bool transcribing);

// Whether, at a stop at `now`, audio recorded before it may still be on its way: some tab sent a
// chunk of the capture within the window (`last_chunk`), and the stop did not come from the
// browser that recorded it once everything it held was sent (`all_sent`).
bool may_still_arrive(std::optional<time::Instant> last_chunk, time::Instant now, bool all_sent);

}  // namespace domain::late_audio
