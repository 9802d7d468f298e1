#include "wav.hpp"

#include <cstring>

namespace tools {

namespace {

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> pcmWav(std::span<const std::uint8_t> samples) {
  const auto length = static_cast<std::uint32_t>(samples.size());
  std::vector<std::uint8_t> out(kWavHeaderBytes + samples.size());
  std::uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, length + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);  // format chunk length
  put16(h + 20, 1);   // PCM
  put16(h + 22, 1);   // channels
  put32(h + 24, kWavSampleRate);
  put32(h + 28, kWavSampleRate * 2);  // bytes per second
  put16(h + 32, 2);                   // bytes per frame
  put16(h + 34, 16);                  // bits per sample
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, length);
  if (!samples.empty()) std::memcpy(h + kWavHeaderBytes, samples.data(), samples.size());
  return out;
}

}  // namespace tools
