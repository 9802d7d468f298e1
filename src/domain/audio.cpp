#include "domain/audio.hpp"

#include <array>
#include <string>

#include "domain/text.hpp"

namespace domain {

std::optional<std::string_view> audio_type(std::string_view content_type) {
  static constexpr std::array<std::string_view, 5> kTypes{"audio/webm", "audio/ogg", "audio/mp4", "audio/wav",
                                                          "audio/mpeg"};
  std::string_view value = content_type.substr(0, content_type.find(';'));
  if (!text::is_valid_utf8(value)) return std::nullopt;
  std::string wanted(text::trim(value));
  for (char& c : wanted)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view t : kTypes)
    if (wanted == t) return t;
  return std::nullopt;
}

}  // namespace domain
