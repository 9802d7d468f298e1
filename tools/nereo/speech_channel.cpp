/*
 * Turns a recogniser's results for numbered segments into JSON events. begin() opens a segment and
 * points request_ at its task, append() feeds that task, and results return through post_ to
 * onResult(), which stores the latest text and emits it. flush() settles a segment from texts_ and
 * records it in finalized_, so begin() and finish() call it before they erase anything.
 */
#include "speech_channel.hpp"

#include <vector>

namespace nereo {

namespace speech = tools::platform::speech;

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The code point at `at` and its length in bytes; U+FFFD and 1 byte when it is not UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  // Overlong forms fail here: E0 81 81 decodes to 0x41, below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

}  // namespace

std::string cutToUtf16Units(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size() && used < units;) {
    auto [cp, len] = decode(text, at);
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    // With `units` 2, "a" followed by an emoji uses 1 unit, then needs 2 more, so the result is
    // "a" and U+FFFD.
    if (used + need > units) {
      out += kReplacement;  // the high half of a pair alone
      break;
    }
    // The length tells a replaced byte (1) from a real U+FFFD in the text (3 bytes), which is
    // copied as it is.
    if (cp == 0xFFFD && len == 1) {
      out += kReplacement;
    } else {
      out.append(text.substr(at, len));
    }
    used += need;
    at += len;
  }
  return out;
}

std::shared_ptr<SpeechChannel> SpeechChannel::create(std::string name, std::unique_ptr<speech::Recognizer> recognizer,
                                                     Post post, Emit emit) {
  if (!recognizer) return nullptr;
  return std::shared_ptr<SpeechChannel>(
      new SpeechChannel(std::move(name), std::move(recognizer), std::move(post), std::move(emit)));
}

void SpeechChannel::begin() {
  if (request_) request_->endAudio();
  request_ = nullptr;
  std::vector<int> old;
  // segment_ is still the previous number here: at 5, segments 4 and 5 keep their tasks and can
  // still deliver a late result, while 3 and below are settled and dropped.
  for (const auto& [k, task] : tasks_) {
    if (k < segment_ - 1) old.push_back(k);
  }
  for (int k : old) {
    flush(k);
    tasks_[k]->cancel();
    tasks_.erase(k);
    texts_.erase(k);
  }
  segment_ += 1;
  const int s = segment_;
  // The callback holds copies and a weak pointer, so it touches no member off the main loop and
  // does not keep the channel alive.
  std::weak_ptr<SpeechChannel> weak = weak_from_this();
  Post post = post_;
  auto task = recognizer_->start([weak, post, s](std::optional<speech::Result> result, bool error) {
    post([weak, s, result = std::move(result), error]() mutable {
      if (auto self = weak.lock()) self->onResult(s, std::move(result), error);
    });
  });
  // Without a task the number is still used up, and request_ stays null, so append() ignores
  // audio.
  if (task) {
    request_ = task.get();
    tasks_[s] = std::move(task);
  }
}

void SpeechChannel::append(const tools::platform::pcm::Buffer& buffer) {
  if (request_) request_->append(buffer);
}

void SpeechChannel::endRequest() {
  if (request_) request_->endAudio();
  request_ = nullptr;
}

void SpeechChannel::onResult(int s, std::optional<speech::Result> result, bool error) {
  if (result) {
    std::string text = cutToUtf16Units(result->text, kMaxTextUnits);
    texts_[s] = text;
    if (result->final) {
      flush(s);
    } else if (!finalized_.contains(s)) {
      emit_({{"type", "partial"}, {"channel", name_}, {"text", text}, {"segment", s}});
    }
  }
  if (error && s == segment_ && request_ && failed) failed();
}

void SpeechChannel::flush(int s) {
  if (finalized_.contains(s)) return;
  // Marked even when there is no text, so a later result cannot emit for this segment.
  finalized_.insert(s);
  auto it = texts_.find(s);
  if (it != texts_.end() && !it->second.empty()) {
    emit_({{"type", "final"}, {"channel", name_}, {"text", it->second}, {"segment", s}});
  }
}

void SpeechChannel::finish() {
  std::vector<int> held;
  for (const auto& [s, text] : texts_) held.push_back(s);
  for (int s : held) flush(s);
  for (auto& [s, task] : tasks_) task->cancel();
  // request_ points into tasks_, so it is reset before the tasks are destroyed.
  request_ = nullptr;
  tasks_.clear();
  texts_.clear();
  finalized_.clear();
}

}  // namespace nereo
