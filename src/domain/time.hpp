// Time utilities: stored instants, zones, local times, human forms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace domain::time {

using Instant = std::chrono::system_clock::time_point;

// The one text form of a stored instant: UTC RFC 3339 with exactly three fractional digits,
// truncated, and "Z" (2025-03-04T12:34:56.789Z).
std::string stamp(Instant at);

}  // namespace domain::time
