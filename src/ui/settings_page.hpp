// The settings page "Ajustes": preferences, note templates, folders, the providers the server runs
// with, the database copies, the export of all notes, the meetings and the stuck deletions.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/frame.hpp"
#include "ui/records.hpp"

struct Config;
namespace settings {
struct Overview;
}  // namespace settings

namespace ui {

// The whole document. `config` tells which providers and storage the server runs with; `backups`
// are the automatic database copies, newest first (backups::list). Texts of the overview are
// written escaped; times in the session's zone (UTC when it names none). A refused form
// (`refill`) comes back with what was typed.
std::string settings(const Config& config, std::span<const std::filesystem::path> backups, const Session& session,
                     const capture::LiveBanner* banner, const ::settings::Overview& overview,
                     std::optional<std::string_view> ok, std::optional<std::string_view> error,
                     const Refill* refill = nullptr);

}  // namespace ui
