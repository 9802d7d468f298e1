/*
 * Matches a Content-Type value against a fixed table of audio types, and cuts a PCM WAV held in
 * memory to its opening milliseconds. The two jobs share no state. The cut checks the 44-byte
 * header through little-endian readers, works out how many bytes to keep, copies that prefix and
 * patches the sizes in the copy, leaving the input unchanged.
 */
#include "domain/audio.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "domain/text.hpp"

namespace domain {

namespace {

constexpr std::size_t kWavHeader = 44;

// Does no bounds check: at + 3 must lie inside `b`, which wav_first_ms ensures by testing the size
// first.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> audio_type(std::string_view content_type) {
  static constexpr std::array<std::string_view, 5> kTypes{"audio/webm", "audio/ogg", "audio/mp4", "audio/wav",
                                                          "audio/mpeg"};
  std::string_view value = content_type.substr(0, content_type.find(';'));
  if (!text::is_valid_utf8(value)) return std::nullopt;
  std::string wanted(text::trim(value));
  for (char& c : wanted)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Returns the static table's view, since `wanted` dies with the call.
  for (std::string_view t : kTypes)
    if (wanted == t) return t;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> wav_first_ms(std::span<const std::uint8_t> wav, std::int64_t ms) {
  if (wav.size() < kWavHeader || !tag_at(wav, 0, "RIFF") || !tag_at(wav, 8, "WAVE") || !tag_at(wav, 12, "fmt ") ||
      u32_at(wav, 16) != 16 || u16_at(wav, 20) != 1 || !tag_at(wav, 36, "data"))
    return std::nullopt;
  const std::uint64_t rate = u32_at(wav, 24);
  const std::uint64_t frame = u16_at(wav, 32);  // block align: the bytes of one sample frame
  if (rate == 0 || frame == 0) return std::nullopt;
  // Rounds down to whole frames: 1500 ms at 16000 Hz gives 24000 frames, or 48000 bytes with
  // 2-byte frames.
  const std::uint64_t frames = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * rate / 1000;
  const std::uint64_t kept = frames * frame;
  if (kept >= wav.size() - kWavHeader) return std::nullopt;
  std::vector<std::uint8_t> out(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(kWavHeader + kept));
  // The RIFF size leaves out its own first 8 bytes, so the header adds 44 - 8 = 36.
  put_u32(out, 4, static_cast<std::uint32_t>(36 + kept));
  put_u32(out, 40, static_cast<std::uint32_t>(kept));
  return out;
}

}  // namespace domain
