/*
 * Runs one audio capture from its start command to the end of the process. Stream callbacks post
 * their buffers to the main loop, where Capture keeps its state, and from there they go to speech
 * channels for engine "apple" or to raw channels for "whisper", with throttled level events beside
 * them. A periodic check reopens a microphone stream that is lost or no longer the selected one.
 * Both ways out, stop and fail, set stopping_ before they call shutdown, so whichever comes first
 * decides the ending. Callbacks hold weak pointers, so a Capture must be owned by a shared_ptr
 * before start is called.
 */
#include "capture.hpp"

#include "devices.hpp"
#include "emit.hpp"

namespace nereo {

namespace audio = tools::platform::audio;
namespace pcm = tools::platform::pcm;
namespace speech = tools::platform::speech;

// The size is also the number of attempts: with {0.5, 2}, attempt 0 waits half a second, attempt 1
// two seconds, and attempt 2 fails the capture. Left empty, the first loss of the microphone is
// final.
std::vector<double> microphoneReconnectDelays;

namespace {

// The value under `key` when it has the type `is` checks; nothing otherwise.
template <typename T, typename Is>
std::optional<T> option(const nlohmann::json& command, const char* key, Is is) {
  auto it = command.find(key);
  // A value of the wrong type counts as missing, so the caller's default applies: "microphone":
  // "no" leaves the microphone on.
  if (it == command.end() || !((*it).*is)()) return std::nullopt;
  return it->get<T>();
}

std::optional<bool> flag(const nlohmann::json& command, const char* key) {
  return option<bool>(command, key, &nlohmann::json::is_boolean);
}

std::optional<std::string> text(const nlohmann::json& command, const char* key) {
  return option<std::string>(command, key, &nlohmann::json::is_string);
}

bool within_tap_bounds(const pcm::Buffer& b) {
  return b.frames <= 65536 && b.format.channels <= 32 && b.format.rate >= 8000 && b.format.rate <= 384000;
}

// The timers on the main loop's own clock.
class LoopTimers final : public CaptureTimers {
 public:
  explicit LoopTimers(tools::platform::MainLoop& loop) : loop_(loop) {}
  Id after(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    return loop_.after(delay, std::move(fire));
  }
  Id every(std::chrono::nanoseconds interval, std::function<void()> fire) override {
    return loop_.every(interval, std::move(fire));
  }
  void cancel(Id id) override { loop_.cancel(id); }

 private:
  tools::platform::MainLoop& loop_;
};

}  // namespace

std::size_t utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Counts lead bytes and skips continuation bytes (10xxxxxx). A lead of F0 or more starts a
    // character that needs a surrogate pair, so C3 A9 gives 1 and F0 9F 98 80 gives 2. The text
    // must be valid UTF-8; nothing is checked here.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The timers stay null because no loop is known here; the constructor then builds LoopTimers on
// its own loop.
CaptureServices CaptureServices::real() {
  return {[](const nlohmann::json& m) { tools::emit(m); }, [](int status) { tools::exitProcess(status); },
          [](const std::string& locale) { return speech::makeRecognizer(locale); },
          [](const std::string& locale, const std::string& engine) { return readStatusFacts(locale, engine); },
          nullptr};
}

// timers_ must be declared after services_ in the class: its initialiser reads the member, the
// parameter having been moved from by then.
Capture::Capture(tools::platform::MainLoop& loop, CaptureTimings timings, CaptureServices services)
    : loop_(loop),
      timings_(timings),
      services_(std::move(services)),
      timers_(services_.timers ? services_.timers : std::make_shared<LoopTimers>(loop)) {}

Capture::~Capture() { cancelTimers(); }

// Checks the options and facts first, then makes the channels, opens the streams and starts the
// timers. Each refusal returns straight after fail, since a replaced exit service may come back.
void Capture::start(const nlohmann::json& command) {
  // Options.
  auto mode = text(command, "mode");
  // An absent optional also differs from true and from both modes, so a missing consent or mode is
  // refused just as a wrong one is.
  if (flag(command, "consent") != true || (mode != "local" && mode != "cloud") ||
      (mode == "cloud" && flag(command, "cloudConsent") != true)) {
    return fail();
  }
  const std::string locale = text(command, "locale").value_or("pt-BR");
  const std::string engine = text(command, "engine").value_or("apple");
  const std::string microphone_id = text(command, "microphoneID").value_or("default");
  if (engine != "apple" && engine != "whisper") return fail();
  if (engine == "whisper" && mode != "local") return fail();
  if (utf16Units(microphone_id) > 256) return fail();
  const bool with_microphone = flag(command, "microphone").value_or(true);
  const bool with_system = flag(command, "systemAudio").value_or(true);
  if (!with_microphone && !with_system) return fail();

  // What may be reached: the sound server for the microphone, a display for system audio.
  // Read once, before any audio flows; the "ready" event reports the same facts.
  StatusFacts facts = services_.facts(locale, engine);
  if (engine == "apple" && facts.speech != "authorized") return fail();
  if (with_microphone && facts.microphone != "authorized") return fail();
  if (with_system && !facts.screen) return fail();

  // Only one channel reports levels: the microphone when it is captured, otherwise system audio.
  level_channel_ = with_microphone ? "microphone" : "system";

  if (engine == "whisper") {
    auto directory = text(command, "rawDirectory");
    if (!directory) return fail();
    if (with_microphone) {
      raw_microphone_ = RawChannel::create("microphone", *directory, services_.emit);
      if (!raw_microphone_) return fail();
    }
    if (with_system) {
      raw_system_ = RawChannel::create("system", *directory, services_.emit);
      if (!raw_system_) return fail();
    }
  } else {
    auto post = [&loop = loop_](std::function<void()> work) { loop.post(std::move(work)); };
    // Weak, because the Capture owns the channel that will own this callback; a shared pointer
    // would form a cycle and keep both alive.
    std::weak_ptr<Capture> weak = weak_from_this();
    auto make = [&](const char* name) {
      auto channel = SpeechChannel::create(name, services_.recognizer(locale), post, services_.emit);
      if (channel) {
        channel->failed = [weak] {
          if (auto self = weak.lock()) self->fail();
        };
      }
      return channel;
    };
    // Both channels exist before either begins, so a failure to create the second comes before any
    // begin call.
    if (with_microphone && !(microphone_ = make("microphone"))) return fail();
    if (with_system && !(system_ = make("system"))) return fail();
    if (microphone_) microphone_->begin();
    if (system_) system_->begin();
  }

  if (with_system && !openSystemAudio()) return fail();

  std::weak_ptr<Capture> weak = weak_from_this();
  if (with_microphone) {
    microphone_target_ = microphone_id;
    if (!installMicrophone(false)) return fail();
    device_reader_ = std::make_unique<DeviceReader>();
    microphone_watch_ = timers_->every(timings_.microphoneWatch, [weak] {
      if (auto self = weak.lock()) self->checkMicrophone();
    });
  }

  // Buffers handled before this point are dropped, so no level event can precede "ready".
  active_ = true;
  nlohmann::json ready = statusObject(facts, locale, engine, microphone_id);
  ready["status"] = "ready";
  ready["type"] = "ready";
  services_.emit(ready);

  // Calling begin again starts a new segment in each speech channel. With "whisper" both pointers
  // are null and the tick does nothing.
  rotating_ = timers_->every(timings_.rotation, [weak] {
    auto self = weak.lock();
    if (!self || !self->active_) return;
    if (self->microphone_) self->microphone_->begin();
    if (self->system_) self->system_->begin();
  });
  deadline_ = timers_->after(timings_.deadline, [weak] {
    if (auto self = weak.lock()) self->stop();
  });
}

bool Capture::openSystemAudio() {
  std::weak_ptr<Capture> weak = weak_from_this();
  tools::platform::MainLoop* loop = &loop_;
  audio::InputStream::Handlers handlers;
  // Only the loop pointer is used on the stream's side; the Capture is locked inside the posted
  // work, so its state needs no mutex.
  handlers.fragment = [weak, loop](pcm::Buffer b) {
    loop->post([weak, b = std::move(b)] {
      if (auto self = weak.lock()) self->onSystemBuffer(b);
    });
  };
  // The server ended the stream: its sink went away.
  handlers.ended = [weak, loop] {
    loop->post([weak] {
      auto self = weak.lock();
      if (self && !self->stopping_) self->fail();
    });
  };
  stream_ = audio::InputStream::openDefaultSinkMonitor(std::move(handlers));
  return stream_ != nullptr;
}

void Capture::onSystemBuffer(const pcm::Buffer& buffer) {
  if (!active_) return;
  if (system_ && system_->requestOpen()) system_->append(buffer);
  level("system", buffer);
  if (raw_system_ && !raw_system_->append(buffer)) fail();
}

void Capture::stop(std::function<void()> then) {
  if (stopping_) {
    if (then && !then_) then_ = std::move(then);
    return;
  }
  stopping_ = true;
  then_ = std::move(then);
  shutdown();
  // A failed flush is reported here directly, because fail returns at once when stopping_ is set.
  for (auto* raw : {&raw_microphone_, &raw_system_}) {
    if (*raw && !(*raw)->flush()) {
      services_.emit(tools::errorMessage("capture-unavailable"));
      return end(1);
    }
  }
  raw_microphone_.reset();
  raw_system_.reset();
  // A strong reference, unlike the other timers', keeps the Capture alive through the grace. This
  // timer's id is not stored, so cancelTimers leaves it running.
  auto self = shared_from_this();
  timers_->after(timings_.stopGrace, [self] {
    if (self->microphone_) self->microphone_->finish();
    if (self->system_) self->system_->finish();
    self->services_.emit({{"type", "stopped"}});
    if (self->then_) return self->then_();
    self->end(0);
  });
}

// Unlike stop, it gives no grace and does not flush the raw channels; `then_` is not run either.
void Capture::fail() {
  if (stopping_) return;
  stopping_ = true;
  shutdown();
  if (microphone_) microphone_->finish();
  if (system_) system_->finish();
  raw_microphone_.reset();
  raw_system_.reset();
  services_.emit(tools::errorMessage("capture-unavailable"));
  end(1);
}

// Resetting each id makes a second call harmless, as when the destructor follows shutdown.
void Capture::cancelTimers() {
  for (auto* timer : {&rotating_, &deadline_, &microphone_watch_}) {
    if (*timer) timers_->cancel(**timer);
    timer->reset();
  }
}

// Clearing active_ first makes buffers already posted to the loop fall away. The speech channels
// are kept, since stop and fail still call finish on them.
void Capture::shutdown() {
  active_ = false;
  cancelTimers();
  if (tap_installed_) tap_installed_ = false;
  microphone_stream_.reset();
  if (microphone_) microphone_->endRequest();
  if (system_) system_->endRequest();
  stream_.reset();
}

void Capture::level(const std::string& channel, const pcm::Buffer& buffer) {
  if (channel != level_channel_) return;
  const double now = tools::platform::uptime();
  // With the default 250 ms, after an event at 10.00 s a buffer at 10.10 s is skipped and one at
  // 10.25 s is reported.
  if (now - last_level_ < std::chrono::duration<double>(timings_.level).count()) return;
  last_level_ = now;
  services_.emit({{"type", "level"}, {"channel", channel}, {"level", pcm::bufferRMS(buffer)}});
}

bool Capture::installMicrophone(bool fallback) {
  auto uid = selectMicrophone(microphoneDevices(), microphone_target_, fallback);
  if (!uid) return false;
  // Each installation gets its own gate, shared with the posted work, so buffers left over from an
  // earlier stream are not counted against the new one.
  auto gate = std::make_shared<AudioTapGate>();
  std::weak_ptr<Capture> weak = weak_from_this();
  tools::platform::MainLoop* loop = &loop_;
  auto reject = [weak, loop] {
    loop->post([weak] {
      if (auto self = weak.lock()) self->fail();
    });
  };
  audio::InputStream::Handlers handlers;
  // The tap, on the sound server's thread: it only checks, counts and hands on.
  handlers.fragment = [gate, weak, loop, reject](pcm::Buffer b) {
    // A refused buffer fails the whole capture instead of leaving a silent gap. The bounds come
    // first, so a buffer outside them never enters the gate and needs no leave.
    if (!within_tap_bounds(b) || !gate->enter()) return reject();
    loop->post([gate, weak, b = std::move(b)] {
      if (auto self = weak.lock()) self->onMicrophoneBuffer(b);
      // Runs even when the Capture is gone, so that each enter is matched by one leave.
      gate->leave();
    });
  };
  auto stream = audio::InputStream::openSource(*uid, std::move(handlers));
  if (!stream) return false;
  if (stream->format().rate == 0 || stream->format().channels == 0) return false;
  microphone_stream_ = std::move(stream);
  tap_installed_ = true;
  return true;
}

void Capture::onMicrophoneBuffer(const pcm::Buffer& buffer) {
  if (!active_ || stopping_) return;
  level("microphone", buffer);
  if (microphone_ && microphone_->requestOpen()) microphone_->append(buffer);
  if (raw_microphone_ && !raw_microphone_->append(buffer)) fail();
}

// The watch tick: the inventory is read off the main loop; the verdict is reached on it.
void Capture::checkMicrophone() {
  if (!active_ || stopping_ || reconnecting_) return;
  std::weak_ptr<Capture> weak = weak_from_this();
  tools::platform::MainLoop* loop = &loop_;
  device_reader_->read([weak, loop](MicrophoneDevices devices) {
    loop->post([weak, devices = std::move(devices)] {
      auto self = weak.lock();
      // The state is tested again because a stop or a reconnection may have begun while the
      // inventory was being read.
      if (self && self->active_ && !self->stopping_ && !self->reconnecting_ && !self->microphoneHealthy(devices)) {
        self->reconnectMicrophone(0);
      }
    });
  });
}

// Healthy means running and reading the device that selection would give now. If that has become B
// while the stream still reads A, the answer is false and the watch reconnects.
bool Capture::microphoneHealthy(const MicrophoneDevices& devices) {
  if (!microphone_stream_ || !microphone_stream_->running()) return false;
  const auto availability = microphoneAvailability(devices.rows);
  auto uid = selectedMicrophoneUID(microphone_target_, devices.default_uid, availability);
  // When the wanted microphone cannot be selected, the default one is accepted, so a stream that
  // fell back to it is not reopened at every tick.
  if (!uid) uid = selectedMicrophoneUID("default", devices.default_uid, availability);
  if (!uid || !devices.id.contains(*uid)) return false;
  return microphone_stream_->sourceName() == *uid;
}

void Capture::reconnectMicrophone(std::size_t attempt) {
  if (!active_ || stopping_) return;
  if (attempt >= microphoneReconnectDelays.size()) {
    reconnecting_ = false;
    microphoneDiagnostic("microphone-reconnect-failed");
    return fail();
  }
  if (attempt == 0) microphoneDiagnostic("microphone-reconnecting");
  // Holds off the watch until an attempt succeeds or the delays run out; otherwise a tick could
  // start a second chain of attempts.
  reconnecting_ = true;
  tap_installed_ = false;
  microphone_stream_.reset();
  std::weak_ptr<Capture> weak = weak_from_this();
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(microphoneReconnectDelays[attempt]));
  // The id is not kept, so shutdown cannot cancel this timer; the check of active_ and stopping_
  // when it fires takes that role.
  timers_->after(delay, [weak, attempt] {
    auto self = weak.lock();
    if (!self || !self->active_ || self->stopping_) return;
    // Opening is not enough: a stream that is not running, or reads another device than the one
    // now selected, moves on to the next attempt, which drops it.
    if (self->installMicrophone(true) && self->microphoneHealthy(microphoneDevices())) {
      self->reconnecting_ = false;
      microphoneDiagnostic("microphone-reconnected");
      if (self->microphone_) self->microphone_->begin();
    } else {
      self->reconnectMicrophone(attempt + 1);
    }
  });
}

void CaptureOwner::start(const nlohmann::json& command) {
  if (value) {
    tools::emit(tools::errorMessage("capture-unavailable"));
    tools::exitProcess(1);
  }
  // Stored before start runs, because start takes weak pointers to the object and they need a
  // shared owner.
  value = std::make_shared<Capture>(loop_);
  value->start(command);
}

}  // namespace nereo
