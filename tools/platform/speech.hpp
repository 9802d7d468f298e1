// Offline speech recognition in the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pcm.hpp"

namespace tools::platform::speech {

// True when a recogniser exists for the locale identifier (such as "en-US") and its model
// files are installed. Only US English has a model.
bool recognizerAvailable(std::string_view locale);

// What a recognition reports: a text (the whole hypothesis so far), final or not.
struct Result {
  std::string text;
  bool final = false;
};

// Called with a result, or with an error (no result), on a thread of the recogniser.
using ResultHandler = std::function<void(std::optional<Result> result, bool error)>;

// One utterance: audio in, results out through its handler. Every call returns at once.
class Recognition {
 public:
  virtual ~Recognition() = default;
  // Audio of the utterance, in any format the converter takes.
  virtual void append(const pcm::Buffer& buffer) = 0;
  // No more audio: the final result follows.
  virtual void endAudio() = 0;
  // Stops the recognition; its handler is not called any more.
  virtual void cancel() = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Starts the next utterance; nothing when none can be started.
  virtual std::unique_ptr<Recognition> start(ResultHandler handler) = 0;
};

// A recogniser for the locale, with its own decoder on its own worker thread; nothing when
// recognizerAvailable(locale) is false.
std::unique_ptr<Recognizer> makeRecognizer(std::string_view locale);

}  // namespace tools::platform::speech
