// The segment logic of the live speech channel over a scripted recogniser: results reach the
// channel only through the posted queue, which the test runs.
#include "speech_channel.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/scripted_recognizer.hpp"

namespace {

namespace speech = tools::platform::speech;
using nereo::SpeechChannel;
using nlohmann::json;

// The channel is declared last because its callbacks write to the queue and the event list. The
// script is shared with the recogniser that the channel takes over, which lets a test see what was
// done to each utterance.
struct Fixture {
  std::shared_ptr<desktop_test::Script> script = std::make_shared<desktop_test::Script>();
  std::deque<std::function<void()>> posted;
  std::vector<json> events;
  int failures = 0;
  std::shared_ptr<SpeechChannel> channel = SpeechChannel::create(
      "microphone", std::make_unique<desktop_test::ScriptedRecognizer>(script),
      [this](std::function<void()> work) { posted.push_back(std::move(work)); },
      [this](const json& e) { events.push_back(e); });

  Fixture() {
    channel->failed = [this] { ++failures; };
  }

  // The recogniser of segment `s` reports; the main loop then runs what was posted.
  void say(int s, const std::string& text, bool final) {
    // Utterances are numbered like segments; at() throws if segment `s` has not begun yet.
    script->utterances.at(s)->handler(speech::Result{text, final}, false);
    run();
  }
  void error(int s) {
    // An error comes without a result and with the flag set.
    script->utterances.at(s)->handler(std::nullopt, true);
    run();
  }
  void run() {
    while (!posted.empty()) {
      // Taken out of the queue before it runs, because the work may post more and so change the
      // queue.
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }
  json event(const char* type, const std::string& text, int segment) const {
    return {{"type", type}, {"channel", "microphone"}, {"text", text}, {"segment", segment}};
  }
};

TEST(SpeechChannel, NoChannelWithoutRecogniser) {
  EXPECT_EQ(SpeechChannel::create(
                "system", nullptr, [](std::function<void()>) {}, [](const json&) {}),
            nullptr);
}

TEST(SpeechChannel, PartialsThenOneFinal) {
  Fixture f;
  f.channel->begin();
  f.say(0, "hello", false);
  f.say(0, "hello there", false);
  // The size is tested first, since back() on an empty vector is undefined.
  EXPECT_TRUE(f.events.size() == 2 && f.events.back() == f.event("partial", "hello there", 0));
  f.say(0, "hello there all", true);
  f.say(0, "hello again", true);  // a second final of the same segment
  f.say(0, "late", false);        // and a partial after it
  // The first final closes its segment, so the two later results add nothing to the two partials
  // and the final.
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[2], f.event("final", "hello there all", 0));
}

TEST(SpeechChannel, EmptyFinalWritesNothingAndSilencesLaterPartials) {
  Fixture f;
  f.channel->begin();
  // An empty final closes the segment as well; finish() then has no text left to decide.
  f.say(0, "", true);
  f.say(0, "something", false);
  EXPECT_TRUE(f.events.empty());
  f.channel->finish();
  EXPECT_TRUE(f.events.empty());
}

TEST(SpeechChannel, TextsAreCutTo32768Utf16Units) {
  Fixture f;
  f.channel->begin();
  f.say(0, std::string(40000, 'a'), false);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]["text"].get<std::string>(), std::string(32768, 'a'));
  // A pair that would straddle the limit: its first half alone becomes U+FFFD.
  f.say(0, std::string(32767, 'b') + "\xF0\x9F\x98\x80" + "c", true);
  ASSERT_EQ(f.events.size(), 2u);
  // 32,767 units of "b" leave room for one more, but the emoji needs two. Its first half fills the
  // last place as U+FFFD, and the "c" falls away.
  EXPECT_EQ(f.events[1]["text"].get<std::string>(), std::string(32767, 'b') + "\xEF\xBF\xBD");
  EXPECT_EQ(nereo::cutToUtf16Units("\xC3\xA9t\xE9", 10), "\xC3\xA9t\xEF\xBF\xBD") << "bytes that are not UTF-8";
  // The emoji is exactly two units, so a limit of two keeps it whole.
  EXPECT_EQ(nereo::cutToUtf16Units("\xF0\x9F\x98\x80x", 2), "\xF0\x9F\x98\x80");
}

TEST(SpeechChannel, SegmentsRotateAndOldTasksEndTwoRotationsLater) {
  Fixture f;
  f.channel->begin();
  f.channel->append(tools::platform::pcm::Buffer{});
  // Ends the request of segment 0 but doesn't cancel it, so its recogniser can still deliver
  // results.
  f.channel->begin();
  EXPECT_EQ(f.channel->segment(), 1);
  EXPECT_TRUE(f.script->utterances[0]->ended);
  EXPECT_EQ(f.script->utterances[0]->appended, 1);
  f.say(0, "still talking", false);  // a late partial of the ended segment is still reported
  EXPECT_EQ(f.events.back(), f.event("partial", "still talking", 0));
  f.say(1, "second", false);
  f.channel->begin();
  EXPECT_FALSE(f.script->utterances[0]->cancelled) << "one rotation later it may still answer";
  // The fourth begin opens segment 3, which is two rotations after segment 0 ended. Segment 0 is
  // cancelled now, and its last partial is reported as the final because none came.
  f.channel->begin();
  EXPECT_TRUE(f.script->utterances[0]->cancelled);
  EXPECT_FALSE(f.script->utterances[1]->cancelled);
  EXPECT_EQ(f.events.back(), f.event("final", "still talking", 0)) << "decided with its last text";
  // Segment 0 has its final already, so a real one that arrives now is dropped.
  f.say(0, "too late", true);
  EXPECT_EQ(f.events.back(), f.event("final", "still talking", 0));
}

TEST(SpeechChannel, OnlyAnErrorOfTheOpenCurrentSegmentFails) {
  Fixture f;
  f.channel->begin();
  f.channel->begin();
  f.error(0);
  EXPECT_EQ(f.failures, 0) << "an ended segment";
  f.error(1);
  EXPECT_EQ(f.failures, 1);
  // Ends the current utterance without opening another. From here on its errors are not failures,
  // and appended audio goes nowhere.
  f.channel->endRequest();
  EXPECT_TRUE(f.script->utterances[1]->ended);
  f.error(1);
  EXPECT_EQ(f.failures, 1) << "after the request was dropped";
  f.channel->append(tools::platform::pcm::Buffer{});
  EXPECT_EQ(f.script->utterances[1]->appended, 0);
}

TEST(SpeechChannel, FinishDecidesHeldTextsInOrderAndCancelsAll) {
  Fixture f;
  f.channel->begin();
  f.channel->begin();
  f.channel->begin();
  // The results arrive out of order on purpose: finish() must go by segment, not by arrival.
  f.say(2, "third", false);
  f.say(0, "first", false);
  f.say(1, "second", true);
  f.events.clear();
  f.channel->finish();
  // Segment 1 had its final before the list was cleared and is not reported again.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0], f.event("final", "first", 0));
  EXPECT_EQ(f.events[1], f.event("final", "third", 2));
  for (const auto& u : f.script->utterances) EXPECT_TRUE(u->cancelled);
  EXPECT_FALSE(f.channel->requestOpen());
}

TEST(SpeechChannel, ResultsAfterTheChannelIsGoneAreDropped) {
  Fixture f;
  f.channel->begin();
  // A copy of the handler, so that it can still be called once the channel is gone, as a late
  // recogniser would.
  auto handler = f.script->utterances[0]->handler;
  // Drops the test's own reference; work posted by the handler must not keep using the channel
  // after this.
  f.channel.reset();
  handler(speech::Result{"orphan", true}, false);
  f.run();
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
