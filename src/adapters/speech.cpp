/*
 * Keeps scripted answers in a queue behind one mutex and hands each out once, in the order pushed.
 */
#include "adapters/speech.hpp"

namespace adapters::speech {

void FakeSpeech::push(FakeOutcome outcome) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(outcome));
}

bool FakeSpeech::take(FakeOutcome& out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

}  // namespace adapters::speech
