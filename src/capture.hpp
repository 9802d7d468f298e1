// Recording: the captures of a meeting and the banner of a recording in progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"
#include "domain/time.hpp"
#include "error.hpp"

namespace capture {

// The recording-banner data that every signed-in page shows while the owner records.
struct LiveBanner {
  std::string meeting_id;
  std::string meeting_title;
  std::string state;       // "recording" or "paused"
  std::string started_at;  // stored instant text
  std::int64_t paused_ms = 0;
  std::int64_t elapsed_ms = 0;  // recorded milliseconds at `now`
};

// The banner of the owner's most recently updated meeting in status live with its newest
// capture, or nothing when the owner records nothing. `now` is the current instant (for the
// elapsed time). Requires: the connection lock is held.
Result<std::optional<LiveBanner>> live_for(db::Connection& c, std::string_view owner_id, domain::time::Instant now);

}  // namespace capture
