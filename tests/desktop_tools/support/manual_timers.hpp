// A capture's timers on a clock the test moves by hand: its rotation, deadline and the rest
// come when the test advances the clock, never with the machine's speed. Used on the loop's
// thread only, as the capture uses its timers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>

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

  // Moves the clock to the earliest timer's time and fires that timer alone (of those due
  // together, the one set first); false when no timer is set. Calling it once per turn of the
  // loop lets the work a callback posts run before the next timer, as on the loop's own clock.
  bool fireNext() { return fireEarliest(std::nullopt); }

  // Moves the clock on by `step`, firing on the way every timer that comes due, in the order of
  // their times, a repeating one each time it comes due. Timers set or cancelled by a callback
  // count from that moment.
  void advance(std::chrono::nanoseconds step) {
    const auto until = now_ + step;
    while (fireEarliest(until)) {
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

  // Fires the earliest timer when it is due by `until` (any time when none is given).
  bool fireEarliest(std::optional<std::chrono::nanoseconds> until) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == timers_.end() || (until && next->second.due > *until)) return false;
    now_ = next->second.due;
    auto fire = next->second.fire;  // the callback may cancel its own timer
    if (next->second.interval.count() > 0) {
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    fire();
    return true;
  }

  Id add(std::chrono::nanoseconds due, std::chrono::nanoseconds interval, std::function<void()> fire) {
    timers_.emplace(next_id_, Timer{due, interval, std::move(fire)});
    return next_id_++;
  }

  std::map<Id, Timer> timers_;
  Id next_id_ = 1;
  std::chrono::nanoseconds now_{0};
};

}  // namespace desktop_test
