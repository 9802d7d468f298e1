// The task page "Tarefas": the open action items of all meetings in their due groups, the
// assignee chips that filter them, the items completed in the last seven days and the feeds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "notes/tasks.hpp"

namespace core {
struct Session;
}  // namespace core
namespace capture {
struct LiveBanner;
}  // namespace capture

namespace ui {

// At most this many rows per due group; the rest is counted and pointed to the sheet.
inline constexpr std::size_t kTaskRowsPerGroup = 100;

// The field by which a form of the page names the section its row stands in ("tasks-today",
// "done", …), so that the answer to the post lands back on it.
inline constexpr std::string_view kTaskSectionField = "secao";

// "#" and the section when it is one of the page's sections; empty otherwise.
std::string task_section_fragment(std::string_view section);

// The whole document. `open` is in the order of tasks::open, `done` of tasks::recently_done;
// `person` (trimmed, non-empty) narrows the open list to one assignee label, byte for byte.
std::string tasks(const core::Session& session, const capture::LiveBanner* banner, std::span<const tasks::Entry> open,
                  std::span<const tasks::Task> done, std::optional<std::string_view> person,
                  std::optional<std::string_view> ok);

}  // namespace ui
