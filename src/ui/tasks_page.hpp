// The task page "Tarefas": the open action items of all meetings in their due groups, the
// assignee chips that filter them, the items completed in the last seven days and the feeds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tasks.hpp"

struct Session;
namespace capture {
struct LiveBanner;
}  // namespace capture

namespace ui {

// At most this many rows per due group; the rest is counted and pointed to the sheet.
inline constexpr std::size_t kTaskRowsPerGroup = 100;

// The whole document. `open` is in the order of tasks::open, `done` of tasks::recently_done;
// `person` (trimmed, non-empty) narrows the open list to one assignee label, byte for byte.
std::string tasks(const Session& session, const capture::LiveBanner* banner, std::span<const tasks::Entry> open,
                  std::span<const tasks::Task> done, std::optional<std::string_view> person,
                  std::optional<std::string_view> ok);

}  // namespace ui
