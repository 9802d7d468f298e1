// Live recognition of one audio source (engine "apple"): numbered segments, each its own
// utterance, reported as "partial" and "final" events. Used on the main loop only; the
// recogniser's results reach it only through `post`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json.hpp"
#include "pcm.hpp"
#include "speech.hpp"

namespace nereo {

inline constexpr std::size_t kMaxTextUnits = 32768;  // UTF-16 code units

// The first `units` UTF-16 code units of UTF-8 `text`: a surrogate pair cut in half, and any
// byte that is not UTF-8, becomes U+FFFD.
std::string cutToUtf16Units(std::string_view text, std::size_t units);

class SpeechChannel : public std::enable_shared_from_this<SpeechChannel> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Emit = std::function<void(const nlohmann::json&)>;

  // Nothing when there is no recogniser. `post` hands work to the main loop from any thread.
  static std::shared_ptr<SpeechChannel> create(std::string name,
                                               std::unique_ptr<tools::platform::speech::Recognizer> recognizer,
                                               Post post, Emit emit);

  // Ends the current segment's audio and opens the next segment.
  void begin();
  // Decides the "final" of segment `s`.
  void flush(int s);
  // Decides every remaining "final" and cancels every recognition.
  void finish();

  // The current segment still takes audio.
  bool requestOpen() const { return request_ != nullptr; }
  // Audio for the current segment; ignored when none is open.
  void append(const tools::platform::pcm::Buffer& buffer);
  // Ends the current segment's audio and keeps no open request (the capture's shutdown):
  // errors that come later fail nothing.
  void endRequest();

  int segment() const { return segment_; }

  // Called on a recognition error of the current, open segment.
  std::function<void()> failed;

 private:
  SpeechChannel(std::string name, std::unique_ptr<tools::platform::speech::Recognizer> recognizer, Post post, Emit emit)
      : name_(std::move(name)), recognizer_(std::move(recognizer)), post_(std::move(post)), emit_(std::move(emit)) {}

  void onResult(int s, std::optional<tools::platform::speech::Result> result, bool error);

  std::string name_;
  std::unique_ptr<tools::platform::speech::Recognizer> recognizer_;
  Post post_;
  Emit emit_;
  tools::platform::speech::Recognition* request_ = nullptr;  // the current segment's, in tasks_
  std::map<int, std::unique_ptr<tools::platform::speech::Recognition>> tasks_;
  std::map<int, std::string> texts_;
  std::set<int> finalized_;
  int segment_ = -1;
};

}  // namespace nereo
