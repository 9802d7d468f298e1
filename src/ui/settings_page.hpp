// The settings page "Ajustes": preferences, note templates, folders, the providers the server runs
// with, the database copies, the export of all notes, the meetings and the stuck deletions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/frame.hpp"
#include "ui/records_fwd.hpp"

namespace core {
struct Config;
}  // namespace core
namespace settings {
struct Overview;
}  // namespace settings

namespace ui {

// The whole document. `config` tells which providers and storage the server runs with; `disk` the
// automatic database copies and the room on the data directory's disk (ui::disk_lines). Texts of
// the overview are written escaped; times in the session's zone (UTC when it names none). A
// refused form (`refill`) comes back with what was typed.
std::string settings(const core::Config& config, const disk::Status& disk, const core::Session& session,
                     const capture::LiveBanner* banner, const ::settings::Overview& overview,
                     std::optional<std::string_view> ok, std::optional<std::string_view> error,
                     const Refill* refill = nullptr);

}  // namespace ui
