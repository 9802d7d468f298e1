// Recognition of the audio formats the recorder may upload, and the cut of a recorder's WAV file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace domain {

// The canonical audio media type of a Content-Type value ("audio/webm", "audio/ogg", "audio/mp4",
// "audio/wav" or "audio/mpeg"), judged on the part before ";", trimmed and ASCII lower-cased;
// nothing for any other value.
std::optional<std::string_view> audio_type(std::string_view content_type);

// The first `ms` milliseconds (whole sample frames, at least none) of a PCM WAV file as the
// browser recorder writes it: "RIFF", "WAVE", a 16-byte "fmt " chunk of PCM (format 1) and a
// "data" chunk from byte 44 to the end. The cut is a WAV file of its own (its two sizes
// rewritten). Nothing when `wav` is not such a file, or when it holds no more than `ms` already.
std::optional<std::vector<std::uint8_t>> wav_first_ms(std::span<const std::uint8_t> wav, std::int64_t ms);

}  // namespace domain
