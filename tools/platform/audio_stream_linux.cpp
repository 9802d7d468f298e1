// Record streams over libpulse's threaded main loop. Each stream has its own context and
// thread; every handler runs on that thread with the loop locked.
//
// Each stream asks the server for a short fragment (kFragmentLatency, counted in the format the
// source delivers, with PA_STREAM_ADJUST_LATENCY), so that a source that can deliver sooner
// does. Sources still post their audio in blocks of their own latency: a virtual source hands
// over a third of a second or more at once (a sine source two seconds, rendered ahead), a sound
// card a few milliseconds. What the server sends while the stream is still being set up is
// kept: it is the first audio of the recording. Fragments leave at the pace of the audio they
// hold, one per fragment duration on a timer of the client thread, as a sound card's would;
// when more than two of the largest blocks are waiting (the server's clock runs ahead of ours),
// a tick hands over one fragment more. A tick that comes late (the client thread did not run in
// time) does not hand over the missed fragments at once: the next tick is a fragment's time
// later, and the backlog leaves two fragments a tick.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "audio.hpp"

namespace tools::platform::audio {

namespace {

// The fragment the server is asked to send at once.
constexpr pa_usec_t kFragmentLatency = 20 * PA_USEC_PER_MSEC;

}  // namespace

struct InputStream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Handlers handlers;
  pcm::Format format;
  std::string source;
  bool timed_out = false;
  bool closing = true;             // not yet handed to the owner, or being disconnected: no handler runs
  pa_sample_spec source_format{};  // the answer of the source lookup
  std::atomic<bool> ended{false};
  std::string sink_monitor;  // the answer of the sink lookup
  bool lookup_done = false;
  std::string default_sink;
  std::vector<std::uint8_t> pending;  // bytes read and not yet handed over
  std::size_t largest_read = 0;       // the largest block the server posted
  pa_time_event* pacer = nullptr;
  pa_usec_t next_tick = 0;

  static void signal(void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }

  static void on_context(pa_context* c, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) s->end();
    signal(self);
  }

  static void on_stream(pa_stream* st, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) s->end();
    signal(self);
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Impl*>(self)->timed_out = true;
    signal(self);
  }

  static void on_server(pa_context*, const pa_server_info* info, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (info && info->default_sink_name) s->default_sink = info->default_sink_name;
    s->lookup_done = true;
    signal(self);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (eol == 0 && info) s->source_format = info->sample_spec;
    if (eol != 0) {
      s->lookup_done = true;
      signal(self);
    }
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (eol == 0 && info && info->monitor_source_name) s->sink_monitor = info->monitor_source_name;
    if (eol != 0) {
      s->lookup_done = true;
      signal(self);
    }
  }

  static void on_read(pa_stream* st, size_t, void* self) {
    auto* s = static_cast<Impl*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(st) > 0) {
      if (pa_stream_peek(st, &data, &bytes) < 0) return;
      if (bytes == 0) return;  // nothing after all
      if (data) {              // kept from the start, before the owner has the stream: no handler runs here
        const auto* p = static_cast<const std::uint8_t*>(data);
        s->pending.insert(s->pending.end(), p, p + bytes);
        s->largest_read = std::max(s->largest_read, bytes);
      }
      pa_stream_drop(st);  // a hole (no data) is skipped
    }
  }

  std::size_t fragment_bytes() const { return kFragmentFrames * pcm::sampleBytes(format.type) * format.channels; }

  pa_usec_t fragment_usec() const {
    return kFragmentFrames * PA_USEC_PER_SEC / std::max<std::uint32_t>(format.rate, 1);
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* s = static_cast<Impl*>(self);
    const std::size_t fragment = s->fragment_bytes();
    int count = s->pending.size() > 2 * s->largest_read + fragment ? 2 : 1;
    while (count-- > 0 && !s->closing && fragment > 0 && s->pending.size() >= fragment) s->hand_over(fragment);
    const pa_usec_t now = pa_rtclock_now();
    s->next_tick += s->fragment_usec();
    if (s->next_tick < now) s->next_tick = now + s->fragment_usec();  // late: no burst
    pa_context_rttime_restart(s->context, e, s->next_tick);
  }

  // Hands the first `bytes` pending bytes over as one fragment.
  void hand_over(std::size_t bytes) {
    pcm::Buffer b;
    b.format = format;
    b.frames = kFragmentFrames;
    b.planes.emplace_back(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (handlers.fragment) handlers.fragment(std::move(b));
  }

  void start_pacer() {
    next_tick = pa_rtclock_now() + fragment_usec();
    pacer = pa_context_rttime_new(context, next_tick, &on_tick, this);
  }

  void end() {
    if (closing || ended.exchange(true)) return;
    if (handlers.ended) handlers.ended();
  }

  // Waits, with the loop locked, until `done` holds or the deadline passes.
  template <typename Done>
  bool wait(Done done) {
    while (!done()) {
      if (timed_out) return false;
      pa_threaded_mainloop_wait(loop);
    }
    return true;
  }

  bool connect() {
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    bool settled = wait([&] {
      auto st = pa_context_get_state(context);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    return settled && pa_context_get_state(context) == PA_CONTEXT_READY;
  }

  template <typename Done>
  bool finish(pa_operation* op, Done done) {
    if (!op) return false;
    bool ok = wait([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }) && done();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // The sample format of the source `name`; false when it cannot be read.
  bool source_sample_format(const std::string& name) {
    lookup_done = false;
    source_format = {};
    if (!finish(pa_context_get_source_info_by_name(context, name.c_str(), &on_source, this),
                [&] { return lookup_done; })) {
      return false;
    }
    return pa_sample_spec_valid(&source_format);
  }

  // The monitor source of the default sink; "" when there is none.
  std::string default_sink_monitor() {
    lookup_done = false;
    if (!finish(pa_context_get_server_info(context, &on_server, this), [&] { return lookup_done; })) return {};
    if (default_sink.empty()) return {};
    lookup_done = false;
    if (!finish(pa_context_get_sink_info_by_name(context, default_sink.c_str(), &on_sink, this),
                [&] { return lookup_done; })) {
      return {};
    }
    return sink_monitor;
  }

  // Records `name` in the format `wanted`; `recorded` is the format the server will deliver (the
  // source's own rate and channels when `extra` fixes them), which the fragment size is counted in.
  bool record(const std::string& name, const pa_sample_spec& wanted, const pa_sample_spec& recorded,
              pa_stream_flags_t extra) {
    stream = pa_stream_new(context, "orlim-quorla-nereo", &wanted, nullptr);
    if (!stream) return false;
    pa_stream_set_state_callback(stream, &on_stream, this);
    pa_stream_set_read_callback(stream, &on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentLatency, &recorded));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | extra);
    if (pa_stream_connect_record(stream, name.c_str(), &attr, flags) < 0) return false;
    bool settled = wait([&] {
      auto st = pa_stream_get_state(stream);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) return false;
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream);
    const char* device = pa_stream_get_device_name(stream);
    if (!actual || !device) return false;
    format.type = actual->format == PA_SAMPLE_S16NE ? pcm::SampleType::int16 : pcm::SampleType::float32;
    format.rate = actual->rate;
    format.channels = actual->channels;
    format.interleaved = true;
    source = device;
    return actual->format == wanted.format;
  }

  // Ends the connection and the thread. The loop must be unlocked.
  void close() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    closing = true;
    if (pacer) {
      pa_threaded_mainloop_get_api(loop)->time_free(pacer);
      pacer = nullptr;
    }
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  ~Impl() { close(); }
};

namespace {

// A source to record and the sample format it will deliver.
struct Target {
  std::string source;
  pa_sample_spec recorded;
};

// Opens a connection and records the target `choose` gives (given the connected Impl), or
// nothing; `choose` runs with the loop locked.
template <typename Choose>
std::unique_ptr<InputStream::Impl> open_stream(InputStream::Handlers handlers, std::chrono::milliseconds limit,
                                               const pa_sample_spec& wanted, pa_stream_flags_t flags, Choose choose) {
  auto s = std::make_unique<InputStream::Impl>();
  s->handlers = std::move(handlers);
  s->loop = pa_threaded_mainloop_new();
  if (!s->loop) return nullptr;
  if (pa_threaded_mainloop_start(s->loop) < 0) {
    pa_threaded_mainloop_free(s->loop);
    s->loop = nullptr;
    return nullptr;
  }
  pa_threaded_mainloop_lock(s->loop);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(s->loop);
  bool ok = false;
  s->context = pa_context_new(api, "orlim-quorla-nereo");
  pa_time_event* deadline = nullptr;
  if (s->context) {
    pa_context_set_state_callback(s->context, &InputStream::Impl::on_context, s.get());
    deadline = pa_context_rttime_new(s->context, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000,
                                     &InputStream::Impl::on_deadline, s.get());
    if (s->connect()) {
      std::optional<Target> target = choose(*s);
      ok = target && s->record(target->source, wanted, target->recorded, flags);
    }
  }
  if (deadline) api->time_free(deadline);
  // From here on the owner hears of fragments and of the end.
  s->closing = !ok;
  if (ok) s->start_pacer();
  pa_threaded_mainloop_unlock(s->loop);
  if (!ok) return nullptr;
  return s;
}

}  // namespace

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InputStream::~InputStream() = default;

std::unique_ptr<InputStream> InputStream::openSource(const std::string& source, Handlers handlers,
                                                     std::chrono::milliseconds limit) {
  // The rate and channels given here are replaced by the source's own.
  pa_sample_spec wanted{PA_SAMPLE_FLOAT32NE, 48000, 2};
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
  auto impl = open_stream(std::move(handlers), limit, wanted, flags, [&](Impl& s) -> std::optional<Target> {
    if (!s.source_sample_format(source)) return std::nullopt;
    return Target{source, pa_sample_spec{wanted.format, s.source_format.rate, s.source_format.channels}};
  });
  if (!impl) return nullptr;
  return std::unique_ptr<InputStream>(new InputStream(std::move(impl)));
}

std::unique_ptr<InputStream> InputStream::openDefaultSinkMonitor(Handlers handlers, std::chrono::milliseconds limit) {
  pa_sample_spec wanted{PA_SAMPLE_S16NE, 16000, 1};
  auto impl = open_stream(std::move(handlers), limit, wanted, static_cast<pa_stream_flags_t>(0),
                          [&](Impl& s) -> std::optional<Target> {
                            std::string monitor = s.default_sink_monitor();
                            if (monitor.empty()) return std::nullopt;
                            return Target{monitor, wanted};
                          });
  if (!impl) return nullptr;
  return std::unique_ptr<InputStream>(new InputStream(std::move(impl)));
}

const pcm::Format& InputStream::format() const { return impl_->format; }

const std::string& InputStream::sourceName() const { return impl_->source; }

bool InputStream::running() const { return !impl_->ended.load(); }

}  // namespace tools::platform::audio
