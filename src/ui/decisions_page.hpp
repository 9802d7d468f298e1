// The decision log "Decisões": one page of the filtered decisions, their count, the spreadsheet
// download of the filtered list and the paging links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ui/records_fwd.hpp"

namespace decisions {
struct Decision;
}  // namespace decisions

namespace ui {

// The whole document. `shown` are the decisions of page `page` (1..10000), from position
// (page − 1) × 50 on; `total` counts every matching decision; `filter` is the text as the route
// cut it.
std::string decisions(const core::Session& session, const capture::LiveBanner* banner,
                      std::span<const decisions::Decision> shown, std::size_t total, std::string_view filter,
                      std::int64_t page);

}  // namespace ui
