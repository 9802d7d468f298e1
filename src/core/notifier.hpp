// Wakes the job worker: a wake-up given while no one waits is kept, one at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

// Wakes the job worker. Holds at most one stored wake-up.
class Notifier {
 public:
  void notify();
  // Waits for a wake-up or the time-out; true when woken. Consumes the stored wake-up.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace core
