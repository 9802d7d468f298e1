#include "domain/time.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace domain::time {

std::string stamp(Instant at) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  auto frac = (ms - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, frac);
}

}  // namespace domain::time
