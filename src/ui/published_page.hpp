// The published note of a meeting, and the confirmation of a deletion.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/time.hpp"
#include "ui/records_fwd.hpp"

namespace ui {

// The page of a published meeting: toolbar (Markdown, print, subtitles, next meeting, reopen,
// archive, delete), the note with the transcript context of each section and decision, the
// Markdown copy panel, the follow-up e-mail and the kept-audio notice. The search terms (from a
// search) are marked throughout and open the parts that match. `now` marks late tasks.
std::string published(const core::Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                      std::span<const std::string> terms, std::optional<std::string_view> ok,
                      std::optional<std::string_view> error, domain::time::Instant now);

// The confirmation page of a deletion: what disappears, the Markdown export first, and the form
// that asks for the title.
std::string confirm_delete(const core::Session& session, const capture::LiveBanner* banner,
                           const review::ReviewPage& page, std::optional<std::string_view> error);

}  // namespace ui
