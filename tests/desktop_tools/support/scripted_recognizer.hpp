// The one test double of the tools: a speech recogniser whose utterances the test sees and
// answers itself. Each started utterance is kept, with its handler, in start order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "speech.hpp"

namespace desktop_test {

struct Script {
  struct Utterance {
    tools::platform::speech::ResultHandler handler;
    int appended = 0;
    bool ended = false;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Utterance>> utterances;
  // Called on each append with the utterance's number, after counting it.
  std::function<void(std::size_t)> on_append;
};

class ScriptedRecognizer : public tools::platform::speech::Recognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  std::unique_ptr<tools::platform::speech::Recognition> start(tools::platform::speech::ResultHandler handler) override {
    auto u = std::make_shared<Script::Utterance>();
    u->handler = std::move(handler);
    s_->utterances.push_back(u);
    return std::make_unique<Recognition>(s_, s_->utterances.size() - 1);
  }

 private:
  class Recognition : public tools::platform::speech::Recognition {
   public:
    Recognition(std::shared_ptr<Script> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    void append(const tools::platform::pcm::Buffer&) override {
      ++s_->utterances[n_]->appended;
      if (s_->on_append) s_->on_append(n_);
    }
    void endAudio() override { s_->utterances[n_]->ended = true; }
    void cancel() override { s_->utterances[n_]->cancelled = true; }

   private:
    std::shared_ptr<Script> s_;
    std::size_t n_;
  };
  std::shared_ptr<Script> s_;
};

}  // namespace desktop_test
