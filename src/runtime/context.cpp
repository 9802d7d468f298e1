/*
 * Builds the parts in member order and shuts them down through one run-once path that the
 * destructor shares with explicit callers.
 */
#include "runtime/context.hpp"

#include <algorithm>

using runtime::Context;

Context::Context(With with) : Context(with, Sizes{}) {}

Context::Context(With with, Sizes sizes)
    : runtime_(with == With::Runtime ? std::make_unique<runtime::Runtime>() : nullptr),
      hashing_(sizes.lane_threads, "hashing"),
      reading_(sizes.lane_threads, "reading") {}

Context::~Context() { stop(); }

runtime::Runtime& Context::runtime() { return *runtime_; }

void Context::hold_hashing_within(std::size_t connections) {
  // 100 connections give 25, 3 give 1 (3 / 4 is 0), and 10000 give 2048, not 2500.
  hashing_room_.store(std::clamp<std::size_t>(connections / 4, 1, kHashingRoom), std::memory_order_relaxed);
}

void Context::stop() {
  // The flag is not atomic: calls must not overlap.
  if (stopped_) return;
  stopped_ = true;
  if (runtime_) runtime_->end_fibers();
  lookups_.close();
  hashing_.stop();
  reading_.stop();
  if (runtime_) runtime_->stop();
}
