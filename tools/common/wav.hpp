// The WAV header of the tools' audio files: 16 kHz, mono, signed 16-bit PCM, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tools {

inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;
// A data length must stay below this so that it plus 36 fits in 32 bits.
inline constexpr std::uint32_t kWavMaxDataBytes = 4294967260u;

// The 44 header bytes for `data_length` bytes of samples (which must be below kWavMaxDataBytes).
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t data_length);

}  // namespace tools
