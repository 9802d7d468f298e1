// A capture run in this process on its own loop, with a scripted recogniser, a real sound
// server and timers on a clock the test moves: segment rotation, the deadline and the order of
// the last texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "capture.hpp"
#include "support/manual_timers.hpp"
#include "support/peers.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;

// PULSE_SERVER for this process while in scope.
class PulseServerVariable {
 public:
  explicit PulseServerVariable(const std::string& value) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    ::setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~PulseServerVariable() {
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

// What the script's utterances heard so far, for a failure message.
std::string heard(const desktop_test::Script& script) {
  std::ostringstream out;
  out << script.utterances.size() << " segments, buffers heard by each:";
  for (const auto& u : script.utterances) out << " " << u->appended << (u->ended ? " (ended)" : "");
  return out.str();
}

TEST(CaptureLoop, SegmentsRotateUntilTheDeadlineStopsTheCapture) {
  desktop_test::PulseServer pulse({"module-sine-source source_name=sine rate=16000"});
  ASSERT_EQ(pulse.error(), "");
  ASSERT_EQ(pulse.pactl({"set-default-source", "sine"}), 0);
  PulseServerVariable variable(pulse.server());

  tools::platform::MainLoop loop;
  auto script = std::make_shared<desktop_test::Script>();
  auto timers = std::make_shared<desktop_test::ManualTimers>();
  std::vector<json> events;
  std::vector<double> level_times;  // the uptime of each "level" event
  std::optional<int> status;
  nereo::CaptureServices services;
  services.emit = [&](const json& e) {
    if (e["type"] == "level") level_times.push_back(tools::platform::uptime());
    events.push_back(e);
  };
  services.exit = [&](int s) {
    status = s;
    loop.stop();
  };
  services.recognizer = [&](const std::string&) { return std::make_unique<desktop_test::ScriptedRecognizer>(script); };
  services.facts = [](const std::string&, const std::string&) {
    nereo::StatusFacts f;
    f.microphone = f.speech = "authorized";
    f.recognizer = true;
    return f;
  };
  services.timers = timers;
  // Each utterance that hears audio says its own number, once.
  script->on_append = [&](std::size_t n) {
    if (script->utterances[n]->appended == 1) {
      script->utterances[n]->handler(tools::platform::speech::Result{"words " + std::to_string(n), false}, false);
    }
  };
  nereo::CaptureTimings timings;
  timings.rotation = std::chrono::milliseconds(400);
  timings.deadline = std::chrono::milliseconds(3000);
  timings.stopGrace = std::chrono::milliseconds(100);
  timings.microphoneWatch = std::chrono::milliseconds(200);
  auto capture = std::make_shared<nereo::Capture>(loop, timings, services);
  loop.post([&] {
    capture->start({{"action", "start"},
                    {"consent", true},
                    {"mode", "cloud"},
                    {"cloudConsent", true},
                    {"engine", "apple"},
                    {"locale", "en-US"},
                    {"systemAudio", false}});
  });
  // The capture's clock moves on to its next timer, one timer a turn of the loop, once the
  // current segment has heard audio (or, after the deadline, has ended): every segment hears
  // some, however slowly the audio comes.
  loop.every(std::chrono::milliseconds(10), [&] {
    if (status || script->utterances.empty()) return;
    const auto& current = *script->utterances.back();
    if (current.appended > 0 || current.ended) timers->fireNext();
  });
  bool bounded = false;
  const auto bound = 2 * desktop_test::kWaitLimit;
  loop.after(bound, [&] {  // should the audio never come
    bounded = true;
    loop.stop();
  });
  loop.run();

  ASSERT_FALSE(bounded) << "no end within " << bound.count() << " s, at " << timers->now().count() / 1000000
                        << " ms of the capture's clock; " << heard(*script);
  ASSERT_EQ(status, 0) << heard(*script);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "ready");
  EXPECT_EQ(events.back(), json({{"type", "stopped"}}));
  // One segment at the start and one per rotation before the deadline, each with its text.
  ASSERT_EQ(script->utterances.size(), 8u) << heard(*script);
  std::vector<int> finals;
  for (const auto& e : events) {
    if (e["type"] == "final") {
      EXPECT_EQ(e["text"], "words " + std::to_string(e["segment"].get<int>()));
      finals.push_back(e["segment"]);
    }
  }
  EXPECT_EQ(finals, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (const auto& u : script->utterances) {
    EXPECT_TRUE(u->ended);
    EXPECT_TRUE(u->cancelled);
  }
  // Levels at most every 0.25 s of the machine's own clock.
  ASSERT_FALSE(level_times.empty());
  for (std::size_t i = 1; i < level_times.size(); ++i) {
    EXPECT_GE(level_times[i] - level_times[i - 1], 0.24) << "level " << i;
  }
}

}  // namespace
