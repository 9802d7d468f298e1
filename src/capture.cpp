#include "capture.hpp"

namespace capture {

Result<std::optional<LiveBanner>> live_for(db::Connection&, std::string_view, domain::time::Instant) {
  // Recording is not built yet: nobody records, so there is never a banner.
  return std::optional<LiveBanner>();
}

}  // namespace capture
