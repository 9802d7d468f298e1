// The converter over libswresample (FFmpeg 5.1). FFmpeg stays inside this file.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pcm.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tools::platform::pcm {

namespace {

// Interleaved data maps to FFmpeg's packed formats and separate channel planes to the planar ones,
// whose names end in P.
AVSampleFormat av_format(const Format& f) {
  switch (f.type) {
    case SampleType::float32: return f.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case SampleType::int16: return f.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case SampleType::int32: return f.interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
  }
  return AV_SAMPLE_FMT_NONE;
}

bool usable(const Format& f) { return f.rate > 0 && f.channels > 0 && f.channels <= 32; }

// silence, convert and bufferRMS all size or check planes with this, so they agree on the layout.
std::size_t plane_count(const Format& f) { return f.interleaved ? 1 : f.channels; }

}  // namespace

std::size_t sampleBytes(SampleType type) { return type == SampleType::int16 ? 2 : 4; }

// For 480 frames of float32 stereo this is 3,840 bytes interleaved, or 1,920 bytes for each of the
// two separate planes.
std::size_t Buffer::planeBytes() const {
  return frames * sampleBytes(format.type) * (format.interleaved ? format.channels : 1);
}

Buffer Buffer::silence(const Format& format, std::size_t frames) {
  Buffer b;
  b.format = format;
  b.frames = frames;
  // planeBytes reads format and frames, so both are set first. Zero bytes mean silence in all
  // three sample types, as none is unsigned.
  b.planes.assign(plane_count(format), std::vector<std::uint8_t>(b.planeBytes(), 0));
  return b;
}

// Takes ownership of context, a SwrContext that create has already initialised.
Converter::Converter(const Format& input, const Format& output, void* context)
    : input_(input), output_(output), context_(context) {}

Converter::~Converter() {
  auto* swr = static_cast<SwrContext*>(context_);
  swr_free(&swr);
}

std::unique_ptr<Converter> Converter::create(const Format& input, const Format& output) {
  if (!usable(input) || !usable(output)) return nullptr;
  AVChannelLayout in_layout, out_layout;
  // Format carries only a channel count, so FFmpeg's default layout for it is used, such as stereo
  // for 2.
  av_channel_layout_default(&in_layout, static_cast<int>(input.channels));
  av_channel_layout_default(&out_layout, static_cast<int>(output.channels));
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out_layout, av_format(output), static_cast<int>(output.rate), &in_layout,
                               av_format(input), static_cast<int>(input.rate), 0, nullptr);
  // The context holds its own copies of the layouts, so these are released whether or not the
  // setup worked.
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (rc < 0 || !swr || swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return std::unique_ptr<Converter>(new Converter(input, output, swr));
}

// The context keeps history between calls, so buffers must arrive in stream order. Output that
// does not fit in capacity waits inside the context for a later call. in and out must be different
// buffers, because out is replaced before in is read.
bool Converter::convert(const Buffer& in, std::size_t capacity, Buffer& out) {
  // swr_convert takes its frame counts as int, hence the INT32_MAX limits.
  if (!(in.format == input_) || in.planes.size() != plane_count(input_) || capacity > INT32_MAX ||
      in.frames > INT32_MAX) {
    return false;
  }
  for (const auto& p : in.planes) {
    // swr_convert trusts the frame count, so a shorter plane would be read past its end.
    if (p.size() < in.planeBytes()) return false;
  }
  out = Buffer::silence(output_, capacity);
  std::vector<const std::uint8_t*> src;
  for (const auto& p : in.planes) src.push_back(p.data());
  std::vector<std::uint8_t*> dst;
  for (auto& p : out.planes) dst.push_back(p.data());
  int n = swr_convert(static_cast<SwrContext*>(context_), dst.data(), static_cast<int>(capacity), src.data(),
                      static_cast<int>(in.frames));
  if (n < 0) return false;
  // frames must be updated before the resize, since planeBytes depends on it. With capacity 480
  // and n 470, an int16 interleaved stereo plane shrinks from 1,920 to 1,880 bytes.
  out.frames = static_cast<std::size_t>(n);
  for (auto& p : out.planes) p.resize(out.planeBytes());
  return true;
}

double bufferRMS(const Buffer& b) {
  const std::size_t frames = b.frames;
  const std::size_t channels = b.format.channels;
  if (frames == 0 || frames > 65536 || channels == 0 || channels > 32) return 0;
  if (b.planes.size() != plane_count(b.format)) return 0;
  for (const auto& p : b.planes) {
    // The unchecked reads below rely on each plane holding at least this many bytes.
    if (p.size() < b.planeBytes()) return 0;
  }
  double sum = 0;
  auto add = [&](double v) {
    // A skipped sample still counts in the divisor below: the samples 1.0 and NaN give sqrt(1 /
    // 2), about 0.707.
    if (!std::isfinite(v)) return;
    v = std::clamp(v, -1.0, 1.0);
    sum += v * v;
  };
  const std::size_t per_plane = b.format.interleaved ? frames * channels : frames;
  for (const auto& plane : b.planes) {
    for (std::size_t i = 0; i < per_plane; ++i) {
      switch (b.format.type) {
        case SampleType::float32: {
          float v;
          // Copied because the plane is a byte array, which must not be read through a pointer to
          // another type.
          std::memcpy(&v, plane.data() + i * 4, 4);
          add(v);
          break;
        }
        case SampleType::int16: {
          std::int16_t v;
          std::memcpy(&v, plane.data() + i * 2, 2);
          // Dividing by 32768 maps -32768 to exactly -1 and 16384 to 0.5.
          add(v / 32768.0);
          break;
        }
        case SampleType::int32: {
          std::int32_t v;
          std::memcpy(&v, plane.data() + i * 4, 4);
          add(v / 2147483648.0);
          break;
        }
      }
    }
  }
  double level = std::sqrt(sum / static_cast<double>(frames * channels));
  if (std::isnan(level) || level < 0) return 0;
  return std::min(level, 1.0);
}

}  // namespace tools::platform::pcm
