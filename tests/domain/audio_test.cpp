/*
 * Checks how an audio content type is reduced to one of five known names, and how a recorder's WAV
 * file is shortened to its first milliseconds. The WAV tests build their input in memory with
 * recorder_wav, which writes a 44-byte header and then a predictable run of bytes. One test reads
 * the sizes back with u32_at and compares the rest with the source; the other damages one header
 * field at a time and expects no cut.
 */
#include "domain/audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The name is what stands before the first semicolon, trimmed and lowercased, and it must then
// match exactly. Near names such as audio/mp3 or audio/x-wav give nothing, as does white space
// around the slash.
TEST(AudioType, RecognisesTheFiveTypesWhateverTheCaseAndParameters) {
  struct Case {
    std::string in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {" Audio/WAV ; rate=16000", "audio/wav"},
      {"AUDIO/WEBM;codecs=opus", "audio/webm"},
      {"audio/ogg", "audio/ogg"},
      {"audio/mp4", "audio/mp4"},
      {"audio/mpeg", "audio/mpeg"},
      {"\u00a0audio/mpeg\u2003", "audio/mpeg"},  // Unicode white space is trimmed too
      {"audio/x-wav", std::nullopt},
      {"audio/mp3", std::nullopt},
      {"audio/wave", std::nullopt},
      {"audio", std::nullopt},
      {"", std::nullopt},
      {";audio/wav", std::nullopt},
      {"audio/wav\xff", std::nullopt},
      {"audio / wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain::audio_type(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// A WAV file as the browser recorder writes it: 16 kHz mono 16-bit PCM, `ms` of samples whose
// bytes count up, so that a cut shows where it fell.
std::vector<std::uint8_t> recorder_wav(std::int64_t ms) {
  // 16000 samples a second of 2 bytes each make 32 bytes a millisecond, so 3000 ms is 96000 bytes.
  const std::uint32_t data = static_cast<std::uint32_t>(ms * 32);
  std::vector<std::uint8_t> out;
  auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto u32 = [&](std::uint32_t v) {
    // WAV numbers are little-endian, so the lowest byte goes first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // The RIFF size counts what follows its own 8 bytes: the other 36 bytes of the header and the
  // samples. The fields land at fixed offsets which the tests below rely on: format at 20, sample
  // rate at 24, frame size at 32, the data tag at 36 and its size at 40.
  text("RIFF"), u32(36 + data), text("WAVE"), text("fmt "), u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2),
      u16(16), text("data"), u32(data);
  for (std::uint32_t i = 0; i < data; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Reads four little-endian bytes without a bounds check, so `at + 3` must lie inside the vector.
// The top byte is widened to unsigned before its shift, since 24 places could overflow an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(WavFirstMs, CutsARecorderFileAtWholeFramesWithItsSizesRewritten) {
  const std::vector<std::uint8_t> three_s = recorder_wav(3000);
  struct Case {
    const char* why;
    std::int64_t ms;
    std::optional<std::size_t> data;  // the cut's data bytes; none: no cut
  } cases[] = {
      {"a second of three", 1000, 32000},
      {"a millisecond is whole frames", 1, 32},
      {"nothing of it", 0, 0},
      {"a negative length keeps nothing", -5, 0},
      {"all of it is no cut", 3000, std::nullopt},
      {"more than it holds is no cut", 4000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto cut = domain::wav_first_ms(three_s, c.ms);
    // The two must agree on whether there is a cut before either is dereferenced.
    ASSERT_EQ(cut.has_value(), c.data.has_value());
    if (!cut) continue;
    ASSERT_EQ(cut->size(), 44 + *c.data);
    EXPECT_EQ(u32_at(*cut, 4), 36 + *c.data);
    EXPECT_EQ(u32_at(*cut, 40), *c.data);
    // Bytes 8 to 39 lie between the two size fields, at 4 and at 40, which are the only header
    // bytes a cut may change.
    EXPECT_TRUE(std::equal(cut->begin() + 8, cut->begin() + 40, three_s.begin() + 8)) << "the format stays";
    EXPECT_TRUE(std::equal(cut->begin() + 44, cut->end(), three_s.begin() + 44)) << "the first samples";
  }
}

// The file holds 1000 ms and 500 are asked for, so an undamaged header would give a cut, and the
// refusal comes from the changed bytes alone. The first row keeps 43 bytes, one less than the
// header.
TEST(WavFirstMs, AnythingButTheRecordersPcmFileIsLeftWhole) {
  const std::vector<std::uint8_t> wav = recorder_wav(1000);
  // The file with the bytes from `at` on written over.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v = wav;
    // `at` throws if a row's offset falls outside the file, instead of writing past its end.
    for (std::uint8_t b : bytes) v.at(at++) = b;
    return v;
  };
  struct Case {
    const char* why;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"shorter than a header", std::vector<std::uint8_t>(wav.begin(), wav.begin() + 43)},
      {"not RIFF", with(0, {'X'})},
      {"not WAVE", with(8, {'X'})},
      {"no fmt chunk first", with(12, {'X'})},
      {"a longer fmt chunk", with(16, {18})},
      {"not PCM", with(20, {3})},
      {"no sample rate", with(24, {0, 0, 0, 0})},
      {"no frame size", with(32, {0, 0})},
      {"no data chunk at 36", with(36, {'X'})},
  };
  for (const auto& c : cases) EXPECT_FALSE(domain::wav_first_ms(c.file, 500)) << c.why;
}

}  // namespace
