#include "domain/index_structure.hpp"

#include <set>

namespace domain::index_structure {

namespace {

constexpr std::int64_t kMaxLevels = 64;
// FTS5 reads up to 2000 segments, but a write adds a segment and its merge another one, and past
// 2000 it allocates none (SQLITE_FULL): from 1999 segments on, every write of the index fails.
constexpr std::int64_t kMaxSegments = 1998;
constexpr std::int64_t kMaxSegmentId = 0xffff;
constexpr std::int64_t kMaxPage = 0x7fffffff;
// A leaf's row id: the segment id above a doclist-index bit, five bits of height and 31 of page.
constexpr int kSegmentShift = 31 + 5 + 1;

// Reads SQLite's variable-length integers: big-endian groups of seven bits, the high bit set on
// every byte but the last, the ninth byte (if reached) giving all eight of its bits.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The four-byte cookie at the start.
  bool skip_cookie() {
    if (bytes_.size() < 4) return false;
    at_ = 4;
    return true;
  }

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const std::uint8_t b = bytes_[at_++];
      if (i == 8) return (v << 8) | b;
      v = (v << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) return v;
    }
    return v;
  }

  // A varint that must lie in [low, high].
  std::optional<std::int64_t> number(std::int64_t low, std::int64_t high) {
    auto v = varint();
    if (!v || *v > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(*v) < low) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<Segment>> segments(std::span<const std::uint8_t> record) {
  Reader in(record);
  if (!in.skip_cookie()) return std::nullopt;
  const auto levels = in.number(0, kMaxLevels);
  const auto total = in.number(0, kMaxSegments);
  if (!levels || !total || !in.varint()) return std::nullopt;  // the varint: the write counter

  std::vector<Segment> out;
  std::set<std::int64_t> ids;
  bool merging_above = false;  // the level before this one is being merged into it
  for (std::int64_t level = 0; level < *levels; ++level) {
    const auto merging = in.number(0, kMaxSegments);
    const auto count = in.number(0, *total - static_cast<std::int64_t>(out.size()));
    if (!merging || !count || *merging > *count) return std::nullopt;
    if (merging_above && *count == 0) return std::nullopt;
    if (level == *levels - 1 && *merging > 0) return std::nullopt;
    merging_above = *merging > 0;
    for (std::int64_t i = 0; i < *count; ++i) {
      const auto id = in.number(1, kMaxSegmentId);
      const auto first = in.number(0, kMaxPage);
      const auto last = in.number(0, kMaxPage);
      if (!id || !first || !last || *last < *first || !ids.insert(*id).second) return std::nullopt;
      // First page 0 only for a segment whose leaves a merge took all of: FTS5 writes such a
      // segment as 0 to 0, and reads page 0 of any other, which no segment has.
      if (*first == 0 && *last != 0) return std::nullopt;
      out.push_back(Segment{*id, *first, *last});
    }
  }
  if (static_cast<std::int64_t>(out.size()) != *total) return std::nullopt;
  return out;
}

std::int64_t leaf_rowid(std::int64_t segment, std::int64_t page) { return (segment << kSegmentShift) + page; }

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>(v & 0x7f));
    v >>= 7;
  } while (v != 0);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i] = static_cast<char>(out[i] | 0x80);
  return out;
}

}  // namespace domain::index_structure
