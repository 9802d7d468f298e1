// The tools' one WAV layout: 16 kHz, mono, signed 16-bit little-endian PCM behind a 44-byte
// header. The live tool's segments and the media decode tool's answers are written with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tools {

inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;
// A data length must stay below this so that it plus 36 fits in 32 bits.
inline constexpr std::uint32_t kWavMaxDataBytes = 4294967260u;

// The 44 header bytes for `data_length` bytes of samples (which must be below kWavMaxDataBytes).
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t data_length);

// The header for the samples (their byte count must stay below kWavMaxDataBytes), then the
// samples.
std::vector<std::uint8_t> pcmWav(std::span<const std::uint8_t> samples);

}  // namespace tools
