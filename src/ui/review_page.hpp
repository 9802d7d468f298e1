// The review page of a meeting being processed, failed or in review.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/time.hpp"
#include "ui/frame.hpp"
#include "ui/records_fwd.hpp"

namespace ui {

// The page of a meeting being processed, failed or in review: the status panel, the note's
// sections, decisions and action items (editors in review), the publish form, the rough notes and
// the transcript with its speaker and segment corrections. Refreshes every 4 seconds while the
// meeting is processing or a section is being regenerated. `now` marks late action items. A
// refused form (`refill`: an add, an edit, publishing, the rough notes) comes back open with what
// was typed and its reason beside the field in error.
std::string review(const core::Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                   domain::time::Instant now, std::optional<std::string_view> ok, std::optional<std::string_view> error,
                   const Refill* refill = nullptr);

}  // namespace ui
