// The tools' one WAV layout: 16 kHz, mono, signed 16-bit little-endian PCM behind a 44-byte
// header. The live tool's segments and the media decode tool's answers are written with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tools {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kWavSampleRate = 16000;

// The 44-byte header for the samples (their byte count must stay below 4 GiB - 36), then the
// samples.
std::vector<std::uint8_t> pcmWav(std::span<const std::uint8_t> samples);

}  // namespace tools
