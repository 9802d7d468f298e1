// The structure record of an FTS5 full-text index, as SQLite 3.40 writes it: the list of the
// index's segments, each a run of leaf pages stored as rows of its "_data" table. Read here so
// that a start can tell a damaged record from a sound one before it lets FTS5 walk the segments:
// FTS5 trusts the record, and a damaged one can make it allocate gigabytes (a level claiming
// millions of segments) or read the same segment thousands of times.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace domain::index_structure {

// The row id of the structure record in the "_data" table.
inline constexpr std::int64_t kStructureRowid = 10;

struct Segment {
  std::int64_t id = 0;          // 1..65535, unique in the record
  std::int64_t first_page = 0;  // 1..last_page; 0 (and last_page 0) for a segment without leaves
  std::int64_t last_page = 0;
};

// The segments of a structure record, oldest level first; nothing when the record is damaged or
// names what FTS5 cannot use: cut short, more than 64 levels or 1998 segments (from 1999 on,
// FTS5 fails every write), level counts that do not add up to the total, a merge count above its
// level's segment count, a segment id out of range or repeated, or a page range that is
// reversed, beyond 2^31, or begins at page 0 without ending there (FTS5 would read the missing
// page 0: every search fails). Bytes after the last segment are ignored, as FTS5 does.
std::optional<std::vector<Segment>> segments(std::span<const std::uint8_t> record);

// The row id in the "_data" table of leaf `page` of segment `segment`.
std::int64_t leaf_rowid(std::int64_t segment, std::int64_t page);

// SQLite's variable-length integer of v (below 2^56), as the record holds its numbers.
std::string varint(std::uint64_t v);

}  // namespace domain::index_structure
