// The capture of one process: system audio and the microphone into speech or WAV segments.
#pragma once

#include <memory>
#include <vector>

#include "json.hpp"
#include "main_loop.hpp"

namespace nereo {

// Seconds between the attempts to reopen a lost microphone. Set first thing at start.
extern std::vector<double> microphoneReconnectDelays;

// One capture, from its "start" command to its end, on the main loop.
class Capture {
 public:
  explicit Capture(tools::platform::MainLoop& loop) : loop_(loop) {}

  // Validates the start options of `command` and starts capturing, writing the capture's
  // events; a start that fails writes its error and ends the process with status 1.
  void start(const nlohmann::json& command);

  // Stops capturing, writes what is pending and {"type":"stopped"}, and ends the process
  // with status 0.
  [[noreturn]] void stop();

 private:
  [[maybe_unused]] tools::platform::MainLoop& loop_;
};

// Admits at most one capture per process.
class CaptureOwner {
 public:
  explicit CaptureOwner(tools::platform::MainLoop& loop) : loop_(loop) {}

  // The capture of this process, once a "start" came; never cleared.
  std::unique_ptr<Capture> value;

  // A second start is refused with "capture-unavailable" (status 1); otherwise a new capture
  // is kept in `value` and started with the command.
  void start(const nlohmann::json& command);

 private:
  tools::platform::MainLoop& loop_;
};

}  // namespace nereo
