/*
 * Breaks the full-text index of a test database in a set of described ways and reads back what
 * SQLite's integrity check says of the result. Most kinds of damage edit FTS5's own tables through
 * SQL: they put a forged structure record in place of the real one, built around a segment read
 * from it, or remove rows and tables. One writes over pages of the database file itself. Each
 * opens its own connection to the path it is given, and the forged records need an index that
 * already holds a segment.
 */
#include "support/index_damage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.hpp"
#include "domain/index_structure.hpp"
#include "store/db.hpp"

namespace testsupport {

namespace {

namespace structure = domain::index_structure;
using structure::varint;

// The connection closes on return, so the next opening finds the damage in place. A failed ASSERT
// leaves only this function; the caller goes on with the test marked as failed.
void run(const std::filesystem::path& database, std::string_view sql) {
  auto c = db::open(database);
  ASSERT_TRUE(c) << c.error().detail();
  auto done = c->execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().detail();
}

// Replaces the structure record by one built from the cookie of the present record and `body`
// (everything after the cookie).
void write_structure(const std::filesystem::path& database, const std::string& body) {
  // The body is binary, so it goes into the statement as a hex literal. The first four bytes of
  // the old record stay as they are, and the rest is replaced whole.
  run(database, "UPDATE note_search_data SET block = substr(block, 1, 4) || x'" + crypto::hex(crypto::bytes_of(body)) +
                    "' WHERE id = 10");
}

// The newest segment of the present structure record.
structure::Segment a_segment(const std::filesystem::path& database) {
  // A function that returns a value cannot use ASSERT, so each check is an EXPECT followed by the
  // return of an empty segment.
  auto c = db::open(database);
  EXPECT_TRUE(c);
  if (!c) return {};
  auto record = c->query_one("SELECT block FROM note_search_data WHERE id = 10");
  EXPECT_TRUE(record);
  if (!record) return {};
  const db::Blob block = record->blob(0);
  auto segments = structure::segments(block);
  EXPECT_TRUE(segments && !segments->empty()) << "the index has no segment to repeat";
  if (!segments || segments->empty()) return {};
  return segments->back();
}

// A segment as the record holds it: three varints, for its id and its first and last page.
std::string segment_text(const structure::Segment& s) {
  return varint(static_cast<std::uint64_t>(s.id)) + varint(static_cast<std::uint64_t>(s.first_page)) +
         varint(static_cast<std::uint64_t>(s.last_page));
}

// A record of one level: the newest segment of the present record, then `leftovers` segments
// whose leaves a merge took (pages 0 to 0, as FTS5 writes them), the last of them ending at
// `last_page` instead.
std::string record_with_leftovers(const std::filesystem::path& database, int leftovers, std::int64_t last_page) {
  const structure::Segment kept = a_segment(database);
  // The kept segment counts too: 1998 leftovers make 1999. The total is written twice, once for
  // the whole record and once for its only level, and the two must agree for the header to be
  // consistent.
  const int total = leftovers + 1;
  std::string body = varint(1) + varint(static_cast<std::uint64_t>(total)) + varint(1) + varint(0) +
                     varint(static_cast<std::uint64_t>(total)) + segment_text(kept);
  std::int64_t id = 0;
  for (int i = 0; i < leftovers; ++i) {
    // Leftovers take the ids 1, 2, 3 and so on, stepping over the kept segment's, since an id must
    // not appear twice. With a kept id of 2, three leftovers get 1, 3 and 4.
    if (++id == kept.id) ++id;
    body += segment_text({id, 0, i + 1 == leftovers ? last_page : 0});
  }
  return body;
}

// Grows the index over many leaf pages, then overwrites two of them with bytes that are no
// b-tree page, in the file itself as a failing disk or a stray write would.
void overwrite_two_leaf_pages(const std::filesystem::path& database) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    // The scope closes the connection before the file is written by hand, so that no open
    // connection holds the old pages in its cache.
    auto c = db::open(database);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO note_search (meeting_id, owner_id, title, body) SELECT 'filler-' || i, 'nobody', 'filler', "
        "printf('%s %s %s %s', hex(randomblob(8)), hex(randomblob(8)), hex(randomblob(8)), hex(randomblob(8))) FROM n"));
    auto checkpoint = c->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint);
    // The first column is 0 when nothing blocked the checkpoint. A page still in the write-ahead
    // log would be read from there and hide what is written to the file.
    ASSERT_EQ(checkpoint->i64(0), 0) << "every page is in the file itself";
    page_size = c->query_one("PRAGMA page_size")->i64(0);
    // dbstat lists the pages of each b-tree with their numbers in the file; the two
    // highest-numbered leaves are taken.
    auto leaves = c->query(
        "SELECT pageno FROM dbstat WHERE name = 'note_search_data' AND pagetype = 'leaf' ORDER BY pageno DESC LIMIT 2");
    ASSERT_TRUE(leaves) << leaves.error().detail();
    for (const db::Row& r : *leaves) pages.push_back(r.i64(0));
  }
  ASSERT_EQ(pages.size(), 2u) << "the data table spans several leaf pages";
  // Opening for both reading and writing keeps the existing content; writing alone would empty the
  // file.
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xab');
  for (std::int64_t page : pages) {
    // Pages are numbered from 1, so with pages of 4096 bytes page 3 starts at byte 8192.
    file.seekp((page - 1) * page_size);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Flushing here brings out a write error, which the destructor would swallow.
  ASSERT_TRUE(file.flush());
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. Nothing
// is damaged until a test calls an entry's function with a database path.
const std::vector<IndexDamage>& index_damages() {
  static const std::vector<IndexDamage> damages = {
      {"two leaf pages of the data table overwritten: its b-tree is broken, so it cannot be dropped",
       overwrite_two_leaf_pages, true},
      {"structure record unreadable: the table can be neither opened nor dropped as it is",
       [](const auto& db) { run(db, "UPDATE note_search_data SET block = x'0000000005' WHERE id = 10"); }},
      {"structure record naming one segment 2000 times: FTS5's own check reads it 2000 times",
       [](const auto& db) {
         // Both counts say 2000 and 2000 entries follow, so the record is well formed; only the
         // repetition of one real segment is wrong.
         const std::string seg = segment_text(a_segment(db));
         std::string body = varint(1) + varint(2000) + varint(1) + varint(0) + varint(2000);
         for (int i = 0; i < 2000; ++i) body += seg;
         write_structure(db, body);
       }},
      {"structure record with a level of ten million segments: FTS5 allocates for them all",
       [](const auto& db) {
         // The level claims ten million segments while the total says 2000 and a single one
         // follows, so the claim can be refuted from the record alone.
         write_structure(db, varint(1) + varint(2000) + varint(1) + varint(0) + varint(10'000'000) +
                                 segment_text(a_segment(db)));
       }},
      {"a merge leftover's page range one bit off (first page 0, last page 1): FTS5's own check passes it, "
       "every search fails",
       [](const auto& db) { write_structure(db, record_with_leftovers(db, 1, 1)); }},
      {"1999 segments, all but one merge leftovers: searches work, every write fails as if the disk were full",
       [](const auto& db) { write_structure(db, record_with_leftovers(db, 1998, 0)); }},
      {"a leaf page named by the structure record gone",
       [](const auto& db) {
         // The pages of segments have far greater ids than the records kept beside them, such as
         // the structure at 10, so the greatest id is a segment's page.
         run(db, "DELETE FROM note_search_data WHERE id = (SELECT max(id) FROM note_search_data)");
       }},
      {"a segment overwritten with zeros",
       [](const auto& db) {
         // The zeros keep the block's length, so only its content can give the damage away.
         run(db,
             "UPDATE note_search_data SET block = zeroblob(length(block)) WHERE id = "
             "(SELECT max(id) FROM note_search_data)");
       }},
      {"a row's text gone behind the index's back",
       [](const auto& db) {
         // Deleting from the content table directly bypasses FTS5, so the index still lists the
         // words of a row whose text is gone.
         run(db, "DELETE FROM note_search_content WHERE id = (SELECT min(id) FROM note_search_content)");
       }},
      {"a shadow table gone", [](const auto& db) { run(db, "DROP TABLE note_search_docsize"); }},
      {"the table gone", [](const auto& db) { run(db, "DROP TABLE note_search"); }},
  };
  return damages;
}

// An intact database gives "ok". A failure to open or to run the check comes back as text in
// parentheses, so a comparison with "ok" fails and shows the reason.
std::string integrity_of(const std::filesystem::path& database) {
  auto c = db::open(database);
  if (!c) return "(cannot open: " + c.error().detail() + ")";
  auto r = c->query_one("PRAGMA integrity_check");
  return r ? r->text(0) : "(check failed: " + r.error().detail() + ")";
}

}  // namespace testsupport
