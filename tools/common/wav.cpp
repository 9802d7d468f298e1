#include "wav.hpp"

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t data_length) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p + 0, "RIFF", 4);
  put32(p + 4, data_length + 36);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put32(p + 16, 16);                  // format chunk length
  put16(p + 20, 1);                   // PCM
  put16(p + 22, 1);                   // channels
  put32(p + 24, kWavSampleRate);      // samples per second
  put32(p + 28, kWavSampleRate * 2);  // bytes per second
  put16(p + 32, 2);                   // bytes per frame
  put16(p + 34, 16);                  // bits per sample
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, data_length);
  return h;
}

std::vector<std::uint8_t> pcmWav(std::span<const std::uint8_t> samples) {
  const auto header = wavHeader(static_cast<std::uint32_t>(samples.size()));
  std::vector<std::uint8_t> out(header.size() + samples.size());
  auto after_header = std::copy(header.begin(), header.end(), out.begin());
  std::copy(samples.begin(), samples.end(), after_header);
  return out;
}

}  // namespace tools
