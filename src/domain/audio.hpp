// Recognition of the audio formats the recorder may upload.
#pragma once

#include <optional>
#include <string_view>

namespace domain {

// The canonical audio media type of a Content-Type value ("audio/webm", "audio/ogg", "audio/mp4",
// "audio/wav" or "audio/mpeg"), judged on the part before ";", trimmed and ASCII lower-cased;
// nothing for any other value.
std::optional<std::string_view> audio_type(std::string_view content_type);

}  // namespace domain
