// The capture of one process: system audio and the microphone into speech or WAV segments.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio.hpp"
#include "devices.hpp"
#include "json.hpp"
#include "main_loop.hpp"
#include "microphone.hpp"
#include "pcm.hpp"
#include "raw_channel.hpp"
#include "speech.hpp"
#include "speech_channel.hpp"

namespace nereo {

// Seconds between the attempts to reopen a lost microphone. Set first thing at start.
extern std::vector<double> microphoneReconnectDelays;

// The capture's intervals. In-process tests may shorten them.
struct CaptureTimings {
  std::chrono::milliseconds level{250};             // at most one "level" event per interval
  std::chrono::milliseconds rotation{50000};        // a new recognition segment in every channel
  std::chrono::milliseconds deadline{14400000};     // four hours, then the capture stops
  std::chrono::milliseconds microphoneWatch{1000};  // the microphone's health check
  std::chrono::milliseconds stopGrace{1500};        // from "stop" to the last "final" texts
};

// The clock of a capture's timers: the rotation, the deadline, the microphone's health check,
// the stop's grace and the reconnection delays. The default is the main loop's steady clock;
// an in-process test moves its own by hand, so that its capture's time passes when the test
// says so and not with the machine's speed.
class CaptureTimers {
 public:
  using Id = tools::platform::MainLoop::Id;
  virtual ~CaptureTimers() = default;
  // As MainLoop::after, MainLoop::every and MainLoop::cancel, on the loop's thread.
  virtual Id after(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
  virtual Id every(std::chrono::nanoseconds interval, std::function<void()> fire) = 0;
  virtual void cancel(Id id) = 0;
};

// What a capture reaches outside itself. The defaults are the real ones; in-process tests
// replace them.
struct CaptureServices {
  std::function<void(const nlohmann::json&)> emit;
  // Ends the process with the status (the default never returns).
  std::function<void(int)> exit;
  // A recogniser for a locale, or nothing.
  std::function<std::unique_ptr<tools::platform::speech::Recognizer>(const std::string&)> recognizer;
  // What may be reached now, for a locale and an engine (readStatusFacts).
  std::function<StatusFacts(const std::string&, const std::string&)> facts;
  // The timers' clock; none: the main loop's.
  std::shared_ptr<CaptureTimers> timers;

  static CaptureServices real();
};

// One capture, from its "start" command to its end, on the main loop.
class Capture : public std::enable_shared_from_this<Capture> {
 public:
  explicit Capture(tools::platform::MainLoop& loop, CaptureTimings timings = {},
                   CaptureServices services = CaptureServices::real());
  ~Capture();

  // Validates the start options of `command` and starts capturing, writing the capture's
  // events; a start that fails writes its error and ends the process with status 1.
  void start(const nlohmann::json& command);

  // Stops capturing, writes the last segments, the last "final" texts after the grace and
  // {"type":"stopped"}, then runs `then` (which ends the process) or ends it with status 0.
  // Only the first call stops; a later one that brings `then` while none is set leaves it to
  // run after "stopped".
  void stop(std::function<void()> then = {});

  // Ends the capture with the error event and status 1; nothing once stopping.
  void fail();

 private:
  void shutdown();
  void end(int status) { services_.exit(status); }
  void level(const std::string& channel, const tools::platform::pcm::Buffer& buffer);
  bool installMicrophone(bool fallback);
  bool microphoneHealthy(const MicrophoneDevices& devices);
  void checkMicrophone();
  void reconnectMicrophone(std::size_t attempt);
  void onMicrophoneBuffer(const tools::platform::pcm::Buffer& buffer);
  void onSystemBuffer(const tools::platform::pcm::Buffer& buffer);
  bool openSystemAudio();
  void cancelTimers();

  tools::platform::MainLoop& loop_;
  CaptureTimings timings_;
  CaptureServices services_;
  std::shared_ptr<CaptureTimers> timers_;

  std::unique_ptr<tools::platform::audio::InputStream> stream_;  // system audio
  std::unique_ptr<tools::platform::audio::InputStream> microphone_stream_;
  std::shared_ptr<SpeechChannel> microphone_;
  std::shared_ptr<SpeechChannel> system_;
  std::unique_ptr<RawChannel> raw_microphone_;
  std::unique_ptr<RawChannel> raw_system_;
  double last_level_ = 0;
  std::string level_channel_ = "microphone";
  std::optional<CaptureTimers::Id> rotating_, deadline_, microphone_watch_;
  bool stopping_ = false;
  bool tap_installed_ = false;
  bool active_ = false;
  bool reconnecting_ = false;
  std::string microphone_target_ = "default";
  std::function<void()> then_;
  std::unique_ptr<DeviceReader> device_reader_;  // the health check's inventory reads
};

// Admits at most one capture per process.
class CaptureOwner {
 public:
  explicit CaptureOwner(tools::platform::MainLoop& loop) : loop_(loop) {}

  // The capture of this process, once a "start" came; never cleared.
  std::shared_ptr<Capture> value;

  // A second start is refused with "capture-unavailable" (status 1); otherwise a new capture
  // is kept in `value` and started with the command.
  void start(const nlohmann::json& command);

 private:
  tools::platform::MainLoop& loop_;
};

// UTF-16 code units of UTF-8 text.
std::size_t utf16Units(std::string_view text);

}  // namespace nereo
