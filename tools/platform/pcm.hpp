// PCM audio as the tools pass it around: one buffer type, a converter between formats, and
// the level of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tools::platform::pcm {

enum class SampleType {
  float32,  // 32-bit float, nominally -1 to 1
  int16,    // signed 16-bit integer
  int32,    // signed 32-bit integer
};

std::size_t sampleBytes(SampleType type);

struct Format {
  SampleType type = SampleType::float32;
  std::uint32_t rate = 0;      // frames per second
  std::uint32_t channels = 0;  // samples per frame
  bool interleaved = true;     // one plane of frames, or one plane per channel

  bool operator==(const Format&) const = default;
};

// Frames of audio in one format: one plane when interleaved (frames x channels samples),
// otherwise one plane of `frames` samples per channel.
struct Buffer {
  Format format;
  std::size_t frames = 0;
  std::vector<std::vector<std::uint8_t>> planes;

  // A buffer of `frames` frames of silence (zero bytes) in `format`.
  static Buffer silence(const Format& format, std::size_t frames);
  // Bytes of one plane for `frames` frames.
  std::size_t planeBytes() const;
};

// Converts a stream of buffers in one input format to one output format. The stream is never
// told that it ended: samples the resampler holds back wait for the next append.
class Converter {
 public:
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Nothing when the formats cannot be converted (no channel, no rate, more than 32 channels).
  static std::unique_ptr<Converter> create(const Format& input, const Format& output);

  const Format& input() const { return input_; }
  const Format& output() const { return output_; }

  // Converts `in` (which must be in the input format) in one call into a buffer in the output
  // format with room for at most `capacity` frames; false when the conversion fails.
  bool convert(const Buffer& in, std::size_t capacity, Buffer& out);

 private:
  Converter(const Format& input, const Format& output, void* context);
  Format input_;
  Format output_;
  void* context_;
};

// The root mean square of the samples, from 0 to 1: integers are scaled to -1..1, samples
// that are not finite count as 0, others are clamped. 0 for a buffer with no frame or over
// 65,536 frames, no channel or over 32 channels, or planes that do not hold the frames.
double bufferRMS(const Buffer& buffer);

}  // namespace tools::platform::pcm
