// A capture run in this process on its own loop, with short intervals, a scripted recogniser
// and a real sound server: segment rotation, the deadline and the order of the last texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture.hpp"
#include "support/peers.hpp"
#include "support/scripted_recognizer.hpp"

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

TEST(CaptureLoop, SegmentsRotateUntilTheDeadlineStopsTheCapture) {
  desktop_test::PulseServer pulse({"module-sine-source source_name=sine"});
  ASSERT_EQ(pulse.error(), "");
  ASSERT_EQ(pulse.pactl({"set-default-source", "sine"}), 0);
  PulseServerVariable variable(pulse.server());

  tools::platform::MainLoop loop;
  auto script = std::make_shared<desktop_test::Script>();
  std::vector<json> events;
  std::optional<int> status;
  nereo::CaptureServices services;
  services.emit = [&](const json& e) { events.push_back(e); };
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
    capture->start({{"action", "start"}, {"consent", true}, {"mode", "cloud"}, {"cloudConsent", true},
                    {"engine", "apple"}, {"locale", "en-US"}, {"systemAudio", false}});
  });
  loop.after(std::chrono::seconds(15), [&] { loop.stop(); });  // a bound, should the deadline fail
  loop.run();

  ASSERT_EQ(status, 0);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "ready");
  EXPECT_EQ(events.back(), json({{"type", "stopped"}}));
  // The sine source's first audio comes late; from then on every segment hears some.
  ASSERT_GE(script->utterances.size(), 5u) << "one at the start, one per rotation";
  std::vector<int> finals;
  for (const auto& e : events) {
    if (e["type"] == "final") {
      EXPECT_EQ(e["text"], "words " + std::to_string(e["segment"].get<int>()));
      finals.push_back(e["segment"]);
    }
  }
  ASSERT_FALSE(finals.empty());
  EXPECT_TRUE(std::is_sorted(finals.begin(), finals.end()));
  for (const auto& u : script->utterances) {
    EXPECT_TRUE(u->ended);
    EXPECT_TRUE(u->cancelled);
  }
  // Levels at most every 0.25 s over the three seconds.
  std::size_t levels = 0;
  for (const auto& e : events) levels += e["type"] == "level";
  EXPECT_LE(levels, 13u);
}

}  // namespace
