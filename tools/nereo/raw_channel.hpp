// WAV segments of one audio source (engine "whisper"): the audio is converted to 16 kHz mono
// 16-bit, gathered, and written as numbered files of about ten seconds into the private
// directory the host named, each announced with an "audio" event.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "pcm.hpp"

namespace nereo {

// Why an append or a flush failed: `code` 1 to 6 (below), or 0 with the `system_error` (an
// errno value) of listing the directory, writing or synchronising a file.
//   1 a buffer outside the bounds (frames, channels, rate)   4 more than 512,000 bytes pending
//   2 no converter or output buffer                           5 past four hours, or segment > 99,999
//   3 the conversion failed                                   6 ten ".wav" files present, or no file
struct AudioError {
  int code = 0;
  int system_error = 0;
};

inline constexpr std::size_t kSegmentBytes = 320000;  // ten seconds
inline constexpr std::size_t kMaxPendingBytes = 512000;
inline constexpr std::int64_t kMaxChannelFrames = 230400000;  // four hours
inline constexpr int kMaxSegment = 99999;
inline constexpr int kMaxWavFiles = 10;

// Segments may be written into `path`: absolute, at most 4,096 bytes, last component starting
// with "quorla-live-", its own real path (no link, no "." or "..", no doubled or trailing
// "/"), a directory with permissions exactly 0700 owned by the real user.
bool privateCaptureDirectory(const std::string& path);

class RawChannel {
 public:
  using Emit = std::function<void(const nlohmann::json&)>;

  // Nothing unless privateCaptureDirectory(directory). The directory is opened and checked
  // here, once; every segment is then made in that open directory, whatever later becomes of
  // its path. `name` is "microphone" or "system".
  static std::unique_ptr<RawChannel> create(std::string name, std::string directory, Emit emit);
  ~RawChannel();
  RawChannel(const RawChannel&) = delete;
  RawChannel& operator=(const RawChannel&) = delete;

  // Converts and gathers `buffer`; writes a segment once ten seconds are pending.
  std::expected<void, AudioError> append(const tools::platform::pcm::Buffer& buffer);
  // Writes what is pending as the next segment (nothing when nothing is pending).
  std::expected<void, AudioError> flush();

  std::size_t pendingBytes() const { return pending_.size(); }
  // The converter in use (a new one for each change of input format).
  const tools::platform::pcm::Converter* converter() const { return converter_.get(); }

 private:
  RawChannel(std::string name, int directory, Emit emit)
      : name_(std::move(name)), directory_(directory), emit_(std::move(emit)) {}

  std::string name_;
  int directory_;  // the open segment directory
  Emit emit_;
  std::vector<std::uint8_t> pending_;
  std::int64_t frames_ = 0;
  int segment_ = 0;
  std::unique_ptr<tools::platform::pcm::Converter> converter_;
};

}  // namespace nereo
