// The page of one person: contact line, calendar events with them in the next 30 days, what is
// open with them, what was decided with them and the meetings with them.
#pragma once

#include <span>
#include <string>

#include "ui/records_fwd.hpp"

namespace people {
struct Page;
}  // namespace people

namespace ui {

// The whole document; `upcoming` are the person's next events, by start.
std::string person(const core::Session& session, const capture::LiveBanner* banner, const people::Page& page,
                   std::span<const calendars::Shown> upcoming);

}  // namespace ui
