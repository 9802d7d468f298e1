// The microphone's pure rules: which source a capture records, the gate between the sound
// server's thread and the main loop, and the one diagnostic channel (standard error).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devices.hpp"

namespace nereo {

// UID -> availability, the first row of a UID winning.
std::map<std::string, bool> microphoneAvailability(const std::vector<DeviceRow>& rows);

// The UID to record for `requested` ("default": the default source), when it is available.
std::optional<std::string> selectedMicrophoneUID(std::string_view requested,
                                                 const std::optional<std::string>& default_uid,
                                                 const std::map<std::string, bool>& availability);

// The source to record for `requested` among `devices`; with `fallback`, the default source
// when the requested one is not available. Nothing when neither is listed and available.
std::optional<std::string> selectMicrophone(const MicrophoneDevices& devices, std::string_view requested,
                                            bool fallback);

// Buffers handed from the recording thread to the main loop and not yet handled there.
struct AudioTapGate {
  static constexpr int kLimit = 8;
  std::mutex lock;
  int count = 0;

  // Counts one more buffer in flight; false (and nothing counted) when kLimit are already.
  bool enter();
  // One buffer handled; never below 0.
  void leave();
};

// Reads the device inventory on a thread of its own, so that the main loop, which must keep
// up with the microphone's buffers, never waits for the sound server.
class DeviceReader {
 public:
  DeviceReader();
  // Waits for a read in progress; its result is not handed over.
  ~DeviceReader();
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  // Reads the inventory and calls `done` with it on the reader's thread. False (and nothing
  // done) while an earlier read is still running.
  bool read(std::function<void(MicrophoneDevices)> done);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void(MicrophoneDevices)> next_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Writes "quorla-nereo: TEXT\n" to standard error in one unbuffered write.
void microphoneDiagnostic(std::string_view text);

}  // namespace nereo
