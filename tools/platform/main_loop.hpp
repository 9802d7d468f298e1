// The tools' main thread: one run loop with a work queue, timers on the steady clock, the
// termination signals and file-descriptor readiness. Every callback runs on the thread that
// calls run(); other threads only post() to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tools::platform {

class MainLoop {
 public:
  using Id = std::uint64_t;

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `work` to run on the loop after what is already queued. Safe from any thread.
  void post(std::function<void()> work);

  // Runs `fire` once after `delay`. Loop thread only (or before run()).
  Id after(std::chrono::nanoseconds delay, std::function<void()> fire);
  // Runs `fire` every `interval`, the first time one interval from now; the schedule does not
  // drift with the callbacks' own time. Loop thread only (or before run()).
  Id every(std::chrono::nanoseconds interval, std::function<void()> fire);
  // Stops a timer or a descriptor watch; an unknown or finished id is ignored. Loop thread only.
  void cancel(Id id);

  // Delivers SIGTERM and SIGINT to `handler` (with the signal number) on the loop, for the life
  // of the loop, instead of their default action. Releases the signals held by
  // holdTerminationSignals() in the calling thread, so one that arrived meanwhile is delivered.
  void onTerminationSignals(std::function<void(int)> handler);

  // Calls `ready` on the loop each time `fd` can be read without blocking, until cancelled.
  // The descriptor stays the caller's: it is never closed here.
  Id watchReadable(int fd, std::function<void()> ready);

  // Runs callbacks until stop(); idles while there is nothing to do.
  void run();
  // Makes run() return after the callback in progress. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it starts afterwards, so
// that they wait, pending, until MainLoop::onTerminationSignals takes them. Call it first
// thing in main.
void holdTerminationSignals();

// Seconds since an unspecified moment (the system's uptime), from CLOCK_MONOTONIC.
double uptime();

}  // namespace tools::platform
