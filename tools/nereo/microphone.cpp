/*
 * Picks the source to record, limits the buffers in flight and reads the device inventory on a
 * separate thread. selectMicrophone builds an availability map and resolves the request against
 * it, trying the default second if allowed. DeviceReader has a single request slot: read fills it,
 * run empties it, and busy_ refuses another request until the callback has returned.
 */
#include "microphone.hpp"

#include <unistd.h>

#include <algorithm>

namespace nereo {

std::map<std::string, bool> microphoneAvailability(const std::vector<DeviceRow>& rows) {
  std::map<std::string, bool> out;
  for (const auto& row : rows) out.emplace(row.uid, row.available);  // the first row stays
  return out;
}

std::optional<std::string> selectedMicrophoneUID(std::string_view requested,
                                                 const std::optional<std::string>& default_uid,
                                                 const std::map<std::string, bool>& availability) {
  std::string uid;
  if (requested == "default") {
    if (!default_uid) return std::nullopt;
    uid = *default_uid;
  } else {
    uid = std::string(requested);
  }
  auto it = availability.find(uid);
  if (it == availability.end() || !it->second) return std::nullopt;
  return uid;
}

std::optional<std::string> selectMicrophone(const MicrophoneDevices& devices, std::string_view requested,
                                            bool fallback) {
  const auto availability = microphoneAvailability(devices.rows);
  auto uid = selectedMicrophoneUID(requested, devices.default_uid, availability);
  if (!uid && fallback) uid = selectedMicrophoneUID("default", devices.default_uid, availability);
  if (!uid || !devices.id.contains(*uid)) return std::nullopt;
  bool listed = std::any_of(devices.rows.begin(), devices.rows.end(),
                            [&](const DeviceRow& r) { return r.uid == *uid && r.available; });
  if (!listed) return std::nullopt;
  return uid;
}

bool AudioTapGate::enter() {
  std::lock_guard guard(lock);
  if (count >= kLimit) return false;
  ++count;
  return true;
}

void AudioTapGate::leave() {
  std::lock_guard guard(lock);
  count = std::max(count - 1, 0);
}

// thread_ is declared last, so the mutex, the condition variable and the flags exist before run
// can use them.
DeviceReader::DeviceReader() : thread_([this] { run(); }) {}

DeviceReader::~DeviceReader() {
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool DeviceReader::read(std::function<void(MicrophoneDevices)> done) {
  {
    std::lock_guard guard(mutex_);
    if (busy_) return false;
    busy_ = true;
    next_ = std::move(done);
  }
  wake_.notify_one();
  return true;
}

void DeviceReader::run() {
  for (;;) {
    std::function<void(MicrophoneDevices)> done;
    {
      std::unique_lock guard(mutex_);
      // The predicate also catches a request or a quit set before the wait began. Quit wins over a
      // request not yet taken.
      wake_.wait(guard, [&] { return quit_ || next_; });
      if (quit_) return;
      done = std::move(next_);
      next_ = nullptr;
    }
    // Read without the lock, so read() can refuse at once and the destructor can set quit_
    // meanwhile.
    MicrophoneDevices devices = microphoneDevices();
    {
      std::lock_guard guard(mutex_);
      if (quit_) return;
    }
    done(std::move(devices));
    // The callback runs unlocked, so it may call read() without deadlock, but gets false because
    // busy_ is cleared only here.
    std::lock_guard guard(mutex_);
    busy_ = false;
  }
}

void microphoneDiagnostic(std::string_view text) {
  std::string line = "quorla-nereo: ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write continues with the remaining bytes; an error drops the rest silently.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace nereo
