// Media files read from a descriptor the tool opened itself, their first audio stream decoded
// to 16 kHz, mono, signed 16-bit little-endian PCM.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tools::platform::media {

enum class ReadError {
  unsupported,  // not media of the expected kind, or nothing that turns into the expected PCM
  no_audio,     // no audio stream
  failed,       // reading or decoding failed
};

class MediaReader {
 public:
  // Reads the media at `fd` (a regular file, read from offset 0; the descriptor stays the
  // caller's and must outlive the reader) with the container named by the file name
  // `extension` in lower case ("wav", "aif", "aiff", "caf", "mp3", "m4a", "mp4", "mov").
  // Nothing else is ever opened: a reference to another file fails.
  static std::expected<std::unique_ptr<MediaReader>, ReadError> open(int fd, std::string_view extension);

  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // The media's length in seconds; nothing when the container does not tell it.
  std::optional<double> durationSeconds() const;

  // Selects the first audio stream and prepares its decoder and converter.
  std::expected<void, ReadError> selectFirstAudio();

  // The next block of PCM bytes (possibly empty); nothing at the end of the stream. Only after
  // selectFirstAudio().
  std::expected<std::optional<std::vector<std::uint8_t>>, ReadError> next();

 private:
  struct Impl;
  explicit MediaReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::platform::media
