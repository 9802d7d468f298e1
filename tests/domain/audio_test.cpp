#include "domain/audio.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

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
