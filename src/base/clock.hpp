// The source of the current instant.
#pragma once

#include "domain/time.hpp"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC instant.
  virtual domain::time::Instant now() const = 0;
};

// Reads the system clock.
class SystemClock final : public Clock {
 public:
  domain::time::Instant now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace base
