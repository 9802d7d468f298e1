// The WAV header of the tools' audio files.
#include "wav.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(const std::array<std::uint8_t, tools::kWavHeaderBytes>& h) { return {h.begin(), h.end()}; }

TEST(WavHeader, SixteenKilohertzMonoSixteenBit) {
  using namespace std::string_literals;
  EXPECT_EQ(
      bytes(tools::wavHeader(32000)),
      "RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x00\x7d\x00\x00"s);
  // The largest length whose size field (length plus 36) still fits in 32 bits.
  auto largest = tools::wavHeader(tools::kWavMaxDataBytes - 1);
  EXPECT_EQ(bytes(largest).substr(4, 4), "\xff\xff\xff\xff"s);
  EXPECT_EQ(bytes(largest).substr(40, 4), "\xdb\xff\xff\xff"s);
  EXPECT_EQ(bytes(tools::wavHeader(0)).substr(4, 4), "\x24\x00\x00\x00"s);
}

}  // namespace
