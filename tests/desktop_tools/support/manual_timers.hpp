// A capture's timers on a clock the test moves by hand: its rotation, deadline and the rest
// come when the test advances the clock, never with the machine's speed. Used on the loop's
// thread only, as the capture uses its timers.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "capture.hpp"

namespace desktop_test {

class ManualTimers final : public nereo::CaptureTimers {
 public:
  Id after(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    return add(now_ + delay, std::chrono::nanoseconds(0), std::move(fire));
  }
  Id every(std::chrono::nanoseconds interval, std::function<void()> fire) override {
    if (interval.count() <= 0) interval = std::chrono::nanoseconds(1);
    return add(now_ + interval, interval, std::move(fire));
  }
  void cancel(Id id) override { timers_.erase(id); }

  // Moves the clock on by `step`, firing on the way every timer that comes due, in the order of
  // their times (those due together in the order they were set), a repeating one each time it
  // comes due. Timers set or cancelled by a callback count from that moment.
  void advance(std::chrono::nanoseconds step) {
    const auto until = now_ + step;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= until && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = next->second.due;
      auto fire = next->second.fire;  // the callback may cancel its own timer
      if (next->second.interval.count() > 0) {
        next->second.due += next->second.interval;
      } else {
        timers_.erase(next);
      }
      fire();
    }
    now_ = until;
  }

  // The time since the clock started.
  std::chrono::nanoseconds now() const { return now_; }

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    std::chrono::nanoseconds interval;  // 0: once
    std::function<void()> fire;
  };

  Id add(std::chrono::nanoseconds due, std::chrono::nanoseconds interval, std::function<void()> fire) {
    timers_.emplace(next_id_, Timer{due, interval, std::move(fire)});
    return next_id_++;
  }

  std::map<Id, Timer> timers_;
  Id next_id_ = 1;
  std::chrono::nanoseconds now_{0};
};

}  // namespace desktop_test
