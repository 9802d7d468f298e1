/*
 * Turns a media file on an open descriptor into blocks of mono signed 16-bit PCM at 16,000 samples
 * per second, using FFmpeg to demux, decode and resample. open connects the descriptor to a
 * demuxer through the read and seek callbacks, selectFirstAudio opens a decoder for one stream,
 * and next then pulls one block per call. Calling next before a decoder exists fails. At the end
 * of the file, the flags in Impl pass the end on from demuxer to decoder to resampler, so samples
 * held back in each stage still come out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "media_reader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tools::platform::media {

namespace {

constexpr int kOutRate = 16000;
constexpr int kIoBufferBytes = 64 * 1024;

// The demuxer for each accepted extension; no probing, so a file is read only as what its
// name says it is.
const char* demuxer_for(std::string_view extension) {
  if (extension == "wav") return "wav";
  if (extension == "aif" || extension == "aiff") return "aiff";
  if (extension == "caf") return "caf";
  if (extension == "mp3") return "mp3";
  if (extension == "m4a" || extension == "mp4" || extension == "mov") return "mov";
  return nullptr;
}

// Returns the bytes read, which may be fewer than asked for. End of file must be reported as
// AVERROR_EOF, since 0 is not an end marker for this callback.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // FFmpeg asks for the file size through the same callback; this answers without moving the file
  // position.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  // AVSEEK_FORCE is an FFmpeg flag added to whence, and lseek would reject the value with it still
  // set.
  whence &= ~AVSEEK_FORCE;
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
}

// Any nested open (a reference to another file or address) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

// Owns the FFmpeg objects but not the descriptor, which is never closed here. It has to stay at
// one address, because the I/O context keeps a pointer to fd.
struct MediaReader::Impl {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool input_ended = false;   // the demuxer gave its last packet and the decoder was told
  bool decoder_done = false;  // the decoder gave its last frame
  bool flushed = false;       // the converter gave what it held
  // The converter's input format, fixed by the first frame.
  int in_rate = 0;
  int in_format = -1;
  AVChannelLayout in_layout{};

  // Also runs on a half-built Impl when open fails early: the FFmpeg free functions used here
  // accept null members.
  ~Impl() {
    av_channel_layout_uninit(&in_layout);
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    // Closing the format leaves custom I/O alone, so it is freed here, after the format that reads
    // through it. The buffer is taken from io because FFmpeg may have replaced the one open
    // allocated.
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Resamples one decoded frame, or drains the resampler when in is null. The first frame creates
  // the resampler, so a drain with no frame before it is refused as unsupported; next avoids that
  // case by checking swr.
  std::expected<std::vector<std::uint8_t>, ReadError> convert(const AVFrame* in) {
    if (!swr) {
      in_rate = in ? in->sample_rate : 0;
      in_format = in ? in->format : -1;
      if (!in || in_rate <= 0 || in_format < 0) return std::unexpected(ReadError::unsupported);
      if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || in->ch_layout.nb_channels <= 0) {
        if (in->ch_layout.nb_channels <= 0) return std::unexpected(ReadError::unsupported);
        // The frame gives a channel count without an order, so the usual layout for that count is
        // assumed: 2 channels become stereo.
        av_channel_layout_default(&in_layout, in->ch_layout.nb_channels);
      } else if (av_channel_layout_copy(&in_layout, &in->ch_layout) < 0) {
        return std::unexpected(ReadError::failed);
      }
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kOutRate, &in_layout,
                              static_cast<AVSampleFormat>(in_format), in_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        return std::unexpected(ReadError::unsupported);
      }
    }
    // The resampler interprets raw sample memory by the format it was set up with, so a frame with
    // another rate, sample format or channel count must not reach it.
    if (in &&
        (in->sample_rate != in_rate || in->format != in_format || in->ch_layout.nb_channels != in_layout.nb_channels)) {
      return std::unexpected(ReadError::unsupported);  // the stream changed its format midway
    }
    int in_samples = in ? in->nb_samples : 0;
    // An upper bound that includes samples still held from earlier calls, not the exact output
    // count.
    int capacity = swr_get_out_samples(swr, in_samples);
    if (capacity < 0) return std::unexpected(ReadError::failed);
    // Two bytes per mono sample plus one spare sample, so the vector is never empty. A capacity of
    // 341 gives 684 bytes, which is the 342 samples passed to swr_convert as capacity + 1.
    std::vector<std::uint8_t> out(static_cast<size_t>(capacity) * 2 + 2);
    std::uint8_t* planes[1] = {out.data()};
    // A null input with 0 samples tells the resampler to give out what it holds.
    int n = swr_convert(swr, planes, capacity + 1, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                        in_samples);
    if (n < 0) return std::unexpected(ReadError::failed);
    // n may be 0 while the resampler is still filling, so an empty block does not mean the end of
    // the stream.
    out.resize(static_cast<size_t>(n) * 2);
    return out;
  }
};

MediaReader::MediaReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaReader::~MediaReader() = default;

std::expected<std::unique_ptr<MediaReader>, ReadError> MediaReader::open(int fd, std::string_view extension) {
  const char* name = demuxer_for(extension);
  const AVInputFormat* demuxer = name ? av_find_input_format(name) : nullptr;
  if (!demuxer) return std::unexpected(ReadError::unsupported);
  // This setting applies to FFmpeg in the whole process, not just to this reader.
  av_log_set_level(AV_LOG_QUIET);

  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  // Reading starts at byte 0 wherever the caller left the position. A descriptor that cannot seek,
  // such as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(ReadError::failed);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return std::unexpected(ReadError::failed);
  impl->io = avio_alloc_context(buffer, kIoBufferBytes, 0, &impl->fd, read_packet, nullptr, seek);
  if (!impl->io) {
    // Nothing owns the buffer until the I/O context exists, so this path frees it by hand.
    av_free(buffer);
    return std::unexpected(ReadError::failed);
  }
  impl->format = avformat_alloc_context();
  if (!impl->format) return std::unexpected(ReadError::failed);
  impl->format->pb = impl->io;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  impl->format->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // enable_drefs is an option of the mov demuxer; options a demuxer does not take stay in the
  // dictionary, which is freed below in either case.
  av_dict_set(&options, "enable_drefs", "0", 0);
  // The URL is null because the bytes come through pb. A failed open also nulls impl->format, so
  // the destructor does not free it again.
  int r = avformat_open_input(&impl->format, nullptr, demuxer, &options);
  av_dict_free(&options);
  if (r < 0) return std::unexpected(ReadError::unsupported);  // the format context is freed
  if (avformat_find_stream_info(impl->format, nullptr) < 0) return std::unexpected(ReadError::unsupported);
  return std::unique_ptr<MediaReader>(new MediaReader(std::move(impl)));
}

// The container's own figure in microseconds, so 2,500,000 gives 2.5. It can differ from the
// length of the decoded audio.
std::optional<double> MediaReader::durationSeconds() const {
  std::int64_t d = impl_->format->duration;
  if (d == AV_NOPTS_VALUE) return std::nullopt;
  double seconds = static_cast<double>(d) / AV_TIME_BASE;
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// Call once, after open and before next.
std::expected<void, ReadError> MediaReader::selectFirstAudio() {
  Impl& m = *impl_;
  for (unsigned i = 0; i < m.format->nb_streams; ++i) {
    if (m.stream < 0 && m.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      m.stream = static_cast<int>(i);
    } else {
      // Discarded streams, including later audio streams, are skipped by the demuxer, which saves
      // reading packets nobody decodes.
      m.format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (m.stream < 0) return std::unexpected(ReadError::no_audio);
  const AVCodecParameters* par = m.format->streams[m.stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return std::unexpected(ReadError::unsupported);
  m.codec = avcodec_alloc_context3(decoder);
  if (!m.codec) return std::unexpected(ReadError::failed);
  if (avcodec_parameters_to_context(m.codec, par) < 0) return std::unexpected(ReadError::unsupported);
  m.codec->thread_count = 1;
  if (avcodec_open2(m.codec, decoder, nullptr) < 0) return std::unexpected(ReadError::unsupported);
  m.packet = av_packet_alloc();
  m.frame = av_frame_alloc();
  if (!m.packet || !m.frame) return std::unexpected(ReadError::failed);
  return {};
}

// Gives a block, possibly empty, then an empty optional once everything is drained. It asks the
// decoder for a frame first and feeds it a packet only when it has none, so one packet may yield
// several blocks.
std::expected<std::optional<std::vector<std::uint8_t>>, ReadError> MediaReader::next() {
  Impl& m = *impl_;
  if (!m.codec) return std::unexpected(ReadError::failed);
  for (;;) {
    if (!m.decoder_done) {
      int r = avcodec_receive_frame(m.codec, m.frame);
      if (r == 0) {
        auto block = m.convert(m.frame);
        // The frame is reused, so it is released before the error check, whether or not the
        // conversion worked.
        av_frame_unref(m.frame);
        if (!block) return std::unexpected(block.error());
        return std::optional(std::move(*block));
      }
      if (r == AVERROR_EOF) {
        m.decoder_done = true;
        continue;
      }
      if (r != AVERROR(EAGAIN)) return std::unexpected(ReadError::failed);
      // The decoder wants more input.
      if (m.input_ended) return std::unexpected(ReadError::failed);
      r = av_read_frame(m.format, m.packet);
      if (r == AVERROR_EOF) {
        m.input_ended = true;
        // A null packet switches the decoder to draining: it gives its remaining frames and then
        // AVERROR_EOF.
        if (avcodec_send_packet(m.codec, nullptr) < 0) return std::unexpected(ReadError::failed);
        continue;
      }
      if (r < 0) return std::unexpected(ReadError::failed);
      if (m.packet->stream_index == m.stream) {
        r = avcodec_send_packet(m.codec, m.packet);
        av_packet_unref(m.packet);
        if (r < 0) return std::unexpected(ReadError::failed);
      } else {
        av_packet_unref(m.packet);
      }
      continue;
    }
    if (!m.flushed) {
      // Set before converting, so the resampler is drained at most once even if that conversion
      // fails.
      m.flushed = true;
      // No frame was ever decoded, so there is nothing to drain; the caller gets one empty block
      // and the end on the next call.
      if (!m.swr) return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
      auto block = m.convert(nullptr);
      if (!block) return std::unexpected(block.error());
      return std::optional(std::move(*block));
    }
    return std::optional<std::vector<std::uint8_t>>();
  }
}

}  // namespace tools::platform::media
