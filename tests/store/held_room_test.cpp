// The room the server's own upkeep may take (src/store/held_room.cpp): what a HeldRoom lets the
// files of a database grow by, whatever the disk holds. The room here is the hold's: these tests
// run on any disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "store/db.hpp"
#include "support/support.hpp"

using base::Result;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMB = 1'000'000;

std::uint64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// What the database's file and its WAL hold on the disk.
std::uint64_t files_of(const fs::path& database) { return size_of(database) + size_of(database.string() + "-wal"); }

// Inserts `megabytes` of random bytes in one statement, 4000 bytes a row.
Result<std::int64_t> insert(db::Connection& c, int megabytes) {
  return c.execute(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO t (b) SELECT randomblob(4000) FROM n",
                  megabytes * 250));
}

std::int64_t rows(db::Connection& c) { return c.query_one("SELECT count(*) FROM t")->i64(0); }

// A database of `megabytes` rows, everything in the file itself and the WAL cut to nothing.
db::Connection database_of(const fs::path& file, int megabytes) {
  auto c = db::open(file);
  EXPECT_TRUE(c) << c.error().detail();
  EXPECT_TRUE(c->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)"));
  if (megabytes > 0) {
    EXPECT_TRUE(insert(*c, megabytes));
  }
  EXPECT_TRUE(db::give_back_room(*c));
  return std::move(*c);
}

// Work under a hold of `bytes`, `share` of them for the file: it fails for lack of room, as a full
// disk does, and leaves the rows as they were, when it would grow the files past the hold; what it
// grew the files by stays within the hold either way; once the hold has gone the connection writes
// past it again.
TEST(HeldRoom, WorkThatWouldGrowTheFilesPastItFailsAsOnAFullDisk) {
  struct Case {
    std::string name;
    int megabytes;  // of the database before
    std::uint64_t bytes;
    std::uint64_t share;
    std::function<Result<void>(db::Connection&)> work;
    bool fits;
  };
  const auto two_megabytes = [](db::Connection& c) -> Result<void> {
    TRY(insert(c, 2));
    return {};
  };
  const auto vacuum = [](db::Connection& c) { return c.execute_batch("DELETE FROM t WHERE id % 4 = 0; VACUUM"); };
  const Case cases[] = {
      {"two megabytes in the WAL, a megabyte held", 0, 1 * kMB, 0, two_megabytes, false},
      {"two megabytes in the WAL and the file, eight held", 0, 8 * kMB, 4 * kMB, two_megabytes, true},
      // The WAL had room for them, the file's share had not: the checkpoint after would have
      // taken more than the hold.
      {"two megabytes for a file whose share is one", 0, 8 * kMB, 1 * kMB, two_megabytes, false},
      // Its temporary copy and its WAL each hold what the file holds in use.
      {"a VACUUM of twelve megabytes, twelve held", 16, 12 * kMB, 0, vacuum, false},
      {"a VACUUM of twelve megabytes, forty held", 16, 40 * kMB, 0, vacuum, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "tallyroom.sqlite";
    db::Connection conn = database_of(file, c.megabytes);
    const std::int64_t before = rows(conn);
    const std::uint64_t files_before = files_of(file);
    Result<void> done;
    {
      auto held = db::HeldRoom::begin(conn, c.bytes, c.share);
      ASSERT_TRUE(held) << held.error().detail();
      done = c.work(conn);
      EXPECT_LE(files_of(file), files_before + c.bytes) << "the files grew past the hold";
    }
    if (c.fits) {
      EXPECT_TRUE(done) << done.error().log_text();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().for_lack_of_room()) << done.error().log_text();
    EXPECT_EQ(rows(conn), before) << "rolled back";
    EXPECT_TRUE(insert(conn, 3)) << "the hold has gone";
  }
}

// The room a WAL gives back when it is cut is the hold's again: work done a part at a time, the
// WAL cut after each, takes a part's room, however much it writes in all.
TEST(HeldRoom, TheRoomACutWalGivesBackIsTheHoldsAgain) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "tallyroom.sqlite";
  db::Connection conn = database_of(file, 2);
  // Each writes the two megabytes of rows again, in their pages: the file keeps its size.
  constexpr std::string_view kRewrite = "UPDATE t SET b = randomblob(4000)";
  auto held = db::HeldRoom::begin(conn, 3 * kMB, 0);
  ASSERT_TRUE(held);
  for (int part = 0; part < 4; ++part) {
    ASSERT_TRUE(conn.execute(kRewrite)) << part;
    ASSERT_TRUE(db::give_back_room(conn)) << part;
  }
  EXPECT_TRUE(conn.execute(kRewrite)) << "a part after eight megabytes";
  auto past = conn.execute(kRewrite);
  ASSERT_FALSE(past) << "two parts without the WAL cut between them";
  EXPECT_TRUE(past.error().for_lack_of_room());
}

}  // namespace
