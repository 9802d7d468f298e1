// The speech-to-text provider: an OpenAI-compatible HTTP API or the offline fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/http.hpp"
#include "adapters/mod.hpp"

namespace adapters::speech {

// The configured OpenAI-compatible speech API.
struct OpenAiSpeech {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{60000};
  HttpClient client;
};

// One recognised piece of speech, its times on the recording's time line in milliseconds.
struct Heard {
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// One scripted answer of the fake provider.
struct FakeOutcome {
  struct Segments {
    std::vector<Heard> heard;
  };
  struct Timeout {};
  struct Status {
    std::uint16_t status = 0;
  };
  std::variant<Segments, Timeout, Status> value;
};

// The offline transcriber: scripted answers first, then its default script.
class FakeSpeech {
 public:
  // Queues an answer for a later transcription call.
  void push(FakeOutcome outcome);
  // Moves the oldest queued answer into `out`; false when none is queued.
  bool take(FakeOutcome& out);

 private:
  std::mutex mutex_;
  std::deque<FakeOutcome> queue_;
};

using Speech = std::variant<OpenAiSpeech, std::shared_ptr<FakeSpeech>>;

}  // namespace adapters::speech
