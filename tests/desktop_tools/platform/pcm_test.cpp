// The level of a buffer, and the converter's output size over formats.
#include "pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

namespace pcm = tools::platform::pcm;

// Builds a buffer from typed samples, one inner vector per plane. The frame count comes from the
// first plane alone, so there must be at least one: six samples of two interleaved channels give 6
// / 2 = 3 frames, while a planar pair of three samples each gives 3. The bytes are copied without
// conversion, so T has to match the sample type in the format.
template <typename T>
pcm::Buffer buffer(pcm::Format f, const std::vector<std::vector<T>>& planes) {
  pcm::Buffer b;
  b.format = f;
  b.frames = planes[0].size() / (f.interleaved ? f.channels : 1);
  for (const auto& p : planes) {
    std::vector<std::uint8_t> bytes(p.size() * sizeof(T));
    std::memcpy(bytes.data(), p.data(), bytes.size());
    b.planes.push_back(std::move(bytes));
  }
  return b;
}

TEST(BufferRMS, Levels) {
  const pcm::Format mono{pcm::SampleType::float32, 48000, 1, true};
  const pcm::Format mono16{pcm::SampleType::int16, 16000, 1, true};
  const pcm::Format mono32{pcm::SampleType::int32, 16000, 1, true};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    pcm::Buffer b;
    double level;
  };
  // The mixed NaN case still divides by all four samples: (0 + 1 + 0 + 1) / 4 = 0.5, then the
  // root. The last two cases are filled with 1.0, so their 0 means the buffer is turned down for
  // its size, not measured.
  const Case cases[] = {
      {"silence", pcm::Buffer::silence(mono, 1024), 0},
      {"full-scale square", buffer<float>(mono, {{1, -1, 1, -1}}), 1},
      {"beyond full scale is clamped", buffer<float>(mono, {{4, -4, 4, -4}}), 1},
      {"NaN only", buffer<float>(mono, {{nan, nan}}), 0},
      {"NaN and infinity count as 0", buffer<float>(mono, {{nan, 1, inf, -1}}), std::sqrt(0.5)},
      {"half scale", buffer<float>(mono, {{0.5f, -0.5f}}), 0.5},
      {"16-bit full scale", buffer<std::int16_t>(mono16, {{-32768, -32768}}), 1},
      {"32-bit half scale", buffer<std::int32_t>(mono32, {{1073741824, -1073741824}}), 0.5},
      {"no frame", pcm::Buffer::silence(mono, 0), 0},
      {"33 channels", buffer<float>({pcm::SampleType::float32, 48000, 33, true}, {std::vector<float>(33, 1.0f)}), 0},
      {"over 65,536 frames", buffer<float>(mono, {std::vector<float>(65537, 1.0f)}), 0},
  };
  for (const auto& k : cases) EXPECT_NEAR(pcm::bufferRMS(k.b), k.level, 1e-9) << k.name;
}

TEST(BufferRMS, PlanarEqualsInterleaved) {
  const std::vector<float> left = {0.1f, -0.7f, 0.3f}, right = {0.9f, 0.2f, -0.4f};
  pcm::Buffer planar = buffer<float>({pcm::SampleType::float32, 48000, 2, false}, {left, right});
  pcm::Buffer interleaved =
      buffer<float>({pcm::SampleType::float32, 48000, 2, true}, {{0.1f, 0.9f, -0.7f, 0.2f, 0.3f, -0.4f}});
  // The level is sqrt(1.6 / 6), about 0.516; this floor keeps two zeros from passing as equal.
  EXPECT_GT(pcm::bufferRMS(planar), 0.4);
  EXPECT_DOUBLE_EQ(pcm::bufferRMS(planar), pcm::bufferRMS(interleaved));
}

TEST(Converter, KeepsItsStateAcrossAppendsAndEndsNothing) {
  const pcm::Format in{pcm::SampleType::float32, 48000, 2, true};
  const pcm::Format out{pcm::SampleType::int16, 16000, 1, true};
  auto c = pcm::Converter::create(in, out);
  ASSERT_NE(c, nullptr);
  std::size_t total = 0;
  for (int i = 0; i < 50; ++i) {
    pcm::Buffer o;
    // 960 frames at 48 kHz come to 320 at 16 kHz, so 50 appends make 16,000; the 64 is headroom
    // over that share.
    ASSERT_TRUE(c->convert(pcm::Buffer::silence(in, 960), 960 / 3 + 64, o));
    EXPECT_EQ(o.format, out);
    total += o.frames;
  }
  // One second in; all of it out but the few frames the filter holds for the next append.
  EXPECT_LE(total, 16000u);
  EXPECT_GT(total, 15900u);
  // A format with no channels gets no converter.
  EXPECT_EQ(pcm::Converter::create({pcm::SampleType::float32, 48000, 0, true}, out), nullptr);
  pcm::Buffer o;
  EXPECT_FALSE(c->convert(pcm::Buffer::silence(out, 10), 100, o)) << "another input format";
}

}  // namespace
