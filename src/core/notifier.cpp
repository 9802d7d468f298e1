/*
 * Stores a wake-up as a flag under the mutex, so several notifies before one wait merge into one.
 */
#include "core/notifier.hpp"

using core::Notifier;

void Notifier::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  bool woken = cv_.wait_for(lock, timeout, [&] { return pending_; });
  pending_ = false;
  return woken;
}
