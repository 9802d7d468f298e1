/*
 * Checks the reader and the writers for the structure record of an FTS5 index, the list of levels
 * and segments the index is made of. Most records are spelled out in hex, turned into bytes and
 * given to `segments`, which returns the segments in record order or nothing when the record
 * contradicts itself. Others are assembled with `varint`, so writer and reader are also checked
 * against each other. The rowid test covers how a segment id and a page number are packed into one
 * key.
 */
#include "domain/index_structure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace structure = domain::index_structure;

// Takes two digits per byte. An odd last digit is dropped without notice, and a pair that does not
// start with a hex digit makes `std::stoi` throw, so a mistyped table row fails the test.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A comparable stand-alone copy of the three values checked per segment. The defaulted equality is
// what lets whole vectors be compared in one expectation.
struct Seg {
  std::int64_t id, first, last;
  bool operator==(const Seg&) const = default;
};

// Records written as hex: the cookie (4 bytes), then the varints of the level count, segment
// count and write counter, then per level its merge count, its segment count and per segment the
// id, first and last leaf page.
TEST(IndexStructure, ReadsSoundRecordsAndRefusesDamagedOnes) {
  const struct {
    const char* name;
    // The literals are split one field to a line and joined by the language. A varint adds 7 bits
    // per byte: `814e` is 1 * 128 + 78 = 206, `8124` is 1 * 128 + 36 = 164, and `84e2ad00` is
    // 10,000,000.
    const char* hex;
    // No value means the record must be refused. An empty vector is different: the record is sound
    // and holds no segments.
    std::optional<std::vector<Seg>> segments;
  } cases[] = {
      {"as SQLite wrote it: two levels, 22 and 164 leaves (a two-byte write counter and page)",
       "00000000"
       "02"
       "02"
       "814e"
       "00"
       "01"
       "010116"
       "00"
       "01"
       "06018124",
       std::vector<Seg>{{1, 1, 22}, {6, 1, 164}}},
      {"an empty index",
       "00000000"
       "00"
       "00"
       "00",
       std::vector<Seg>{}},
      {"a merge under way into the level below",
       "00000000"
       "02"
       "03"
       "05"
       "02"
       "02"
       "010103"
       "020104"
       "00"
       "01"
       "030101",
       std::vector<Seg>{{1, 1, 3}, {2, 1, 4}, {3, 1, 1}}},
      {"a segment whose leaves a merge took",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "070000",
       std::vector<Seg>{{7, 0, 0}}},
      {"that segment one bit off: first page 0, last page 1 (FTS5 would read page 0)",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "070001",
       std::nullopt},
      {"bytes after the last segment are ignored",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "010102"
       "ffff",
       std::vector<Seg>{{1, 1, 2}}},
      {"no cookie", "000000", std::nullopt},
      {"the structure as FTS5's 'optimize' once left it", "0000000005", std::nullopt},
      {"cut short in the last segment",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "0101",
       std::nullopt},
      {"levels holding fewer segments than the total",
       "00000000"
       "01"
       "03"
       "01"
       "00"
       "01"
       "010102",
       std::nullopt},
      {"a level of ten million segments",
       "00000000"
       "01"
       "8f50"
       "01"
       "00"
       "84e2ad00"
       "010102",
       std::nullopt},
      {"one segment named twice",
       "00000000"
       "01"
       "02"
       "01"
       "00"
       "02"
       "010102"
       "010102",
       std::nullopt},
      {"segment id 0",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "000102",
       std::nullopt},
      {"pages in reverse",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "010501",
       std::nullopt},
      {"a last page beyond 2^31",
       "00000000"
       "01"
       "01"
       "01"
       "00"
       "01"
       "0101"
       "8880808000",
       std::nullopt},
      {"65 levels",
       "00000000"
       "41"
       "00"
       "01",
       std::nullopt},
      {"more merging than segments in a level",
       "00000000"
       "02"
       "01"
       "01"
       "02"
       "01"
       "010102"
       "00"
       "00",
       std::nullopt},
      {"the last level merging",
       "00000000"
       "01"
       "01"
       "01"
       "01"
       "01"
       "010102",
       std::nullopt},
      {"an empty level below a merging one",
       "00000000"
       "02"
       "01"
       "01"
       "01"
       "01"
       "010102"
       "00"
       "00",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    const auto read = structure::segments(bytes);
    // Once both sides agree on having a value, the dereference of `c.segments` at the end of the
    // loop is sound whenever `read` holds one.
    ASSERT_EQ(read.has_value(), c.segments.has_value());
    if (!read) continue;
    std::vector<Seg> got;
    for (const auto& s : *read) got.push_back({s.id, s.first_page, s.last_page});
    EXPECT_EQ(got, *c.segments);
  }
}

// FTS5 reads up to 2000 segments, but writes fail from 1999 on: each needs a new segment and a
// merge another one.
TEST(IndexStructure, MoreSegmentsThanAWriteLeavesRoomForAreRefused) {
  // The limit is tested on both sides: 1998 segments are accepted, 1999 and 2000 are not.
  for (const auto& [total, sound] : {std::pair{1998, true}, std::pair{1999, false}, std::pair{2000, false}}) {
    // One level that is not merging. The total is written twice, in the header and as the level's
    // own count, and the two must agree, or the record would be refused for that and not for its
    // size.
    std::string record = std::string(4, '\0') + structure::varint(1) + structure::varint(total) + structure::varint(1) +
                         structure::varint(0) + structure::varint(total);
    // Ids run from 1 without repeats, since a zero or repeated id is itself a reason to refuse.
    // First and last page 0 is the accepted form of a segment whose leaves were merged away.
    for (int id = 1; id <= total; ++id) record += structure::varint(id) + structure::varint(0) + structure::varint(0);
    // `varint` builds text while the reader takes unsigned bytes, so the span views the same
    // storage under another type. `record` has to stay alive and unchanged during the call.
    const auto read =
        structure::segments(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    EXPECT_EQ(read.has_value(), sound) << total;
  }
}

// The segment id sits above bit 37 and the page is added below it. The largest page tried, 2^31 -
// 1, therefore stays far under the next segment's first key, which is why the reader's refusal of
// a page of 2^31 fits this layout.
TEST(IndexStructure, LeafRowidsAsTheDataTableKeysThem) {
  EXPECT_EQ(structure::leaf_rowid(1, 1), (std::int64_t{1} << 37) + 1);
  EXPECT_EQ(structure::leaf_rowid(6, 164), (std::int64_t{6} << 37) + 164);
  EXPECT_LT(structure::leaf_rowid(1, 0x7fffffff), structure::leaf_rowid(2, 1))
      << "a segment's rows never reach the next one";
}

// What the reader above reads: one byte per 7 bits, the high bit set on all but the last.
TEST(IndexStructure, VarintsAsSqliteWritesThem) {
  // The values sit on both sides of each length change: 127 is the last to fit one byte and 16383
  // the last to fit two, so 128 and 16384 each need one byte more.
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8100"}, {206, "814e"}, {164, "8124"}, {16383, "ff7f"}, {16384, "818000"}};
  for (const auto& c : cases) {
    const std::string bytes = structure::varint(c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), from_hex(c.hex)) << c.value;
  }
  // 2^55 takes eight bytes. As the write counter it does not show in the result, but the reader
  // has to step over its full length, or each field after it would be read from the wrong place.
  const std::string big = structure::varint(std::uint64_t{1} << 55);
  // One level with one segment: id 300 in two bytes, first page 1, last page 70000 in three bytes.
  const std::string record = std::string(4, '\0') + structure::varint(1) + structure::varint(1) + big +
                             structure::varint(0) + structure::varint(1) + structure::varint(300) +
                             structure::varint(1) + structure::varint(70000);
  const auto read = structure::segments(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0).id, 300);
  EXPECT_EQ(read->at(0).last_page, 70000);
}

}  // namespace
