// What the index's files share (search.cpp, mending.cpp): the target of their log lines, the
// mark that the index is to be made again, and the writing of a meeting's row. Not for use
// outside the module.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "store/db.hpp"

namespace search {

inline constexpr std::string_view kTarget = "tallyroom::search";

// The mark that the index is to be made again at the next start that can write (one row at most:
// the first reason stays).
inline constexpr std::string_view kMark =
    "INSERT INTO search_rebuild (id, reason, marked_at) VALUES (1, ?1, ?2) ON CONFLICT (id) DO NOTHING";

// What reindex writes, on a connection whose lock the caller holds or that is not shared yet (the
// index made at a start).
base::Result<void> index_row(db::Connection& c, std::string_view meeting_id);

}  // namespace search
