// The App's database: its readers beside the writer, and the count of commits that says
// whether a read still holds.
#include "core/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

namespace {

// ---- read-only connections ----

TEST(Readers, SeeWhatTheWriterCommittedAndWriteNothing) {
  testsupport::TestApp t;
  ASSERT_TRUE(t->conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('u1', 'a@example.com', 'A', 'h', 'T')"));
  {
    auto r = t->read();
    auto row = r->query_one("SELECT display_name FROM users WHERE id = 'u1'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), "A");
    auto refused = r->execute("UPDATE users SET display_name = 'B' WHERE id = 'u1'");
    EXPECT_FALSE(refused) << "a reader is opened read-only";
  }
  // A change committed after a reader was last used is seen by its next use.
  ASSERT_TRUE(t->conn()->execute("UPDATE users SET display_name = 'C' WHERE id = 'u1'"));
  EXPECT_EQ(t->read()->query_one("SELECT display_name FROM users WHERE id = 'u1'")->text(0), "C");
  EXPECT_EQ(t->conn()->query_one("SELECT display_name FROM users WHERE id = 'u1'")->text(0), "C");
}

TEST(Readers, RunBesideEachOtherAndBesideTheWriter) {
  testsupport::TestApp t;
  // The writer and a reader held here; other threads still get readers of their own.
  auto writer = t->conn();
  auto reader = t->read();
  auto tx = db::Transaction::begin(*writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(writer->execute("CREATE TABLE pending_write (x)"));
  std::vector<std::future<std::int64_t>> others;
  for (int i = 0; i < 4; ++i)
    others.push_back(std::async(std::launch::async, [&] {
      auto r = t->read();
      return r->query_one("SELECT count(*) FROM sqlite_master WHERE name IN ('users', 'pending_write')")->i64(0);
    }));
  for (auto& f : others) EXPECT_EQ(f.get(), 1) << "the writer's open transaction is not seen";
  EXPECT_TRUE(reader->query_one("SELECT count(*) FROM users"));
}

TEST(Readers, ADatabaseThatIsNotAFileUsesTheWriter) {
  auto conn = db::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7)"));
  core::Database database(std::move(*conn), db::free_room, {});
  // An in-memory database exists only on its one connection: a reader could not see it.
  EXPECT_EQ(database.read()->query_one("SELECT x FROM t")->i64(0), 7);
  EXPECT_TRUE(database.read()->execute("INSERT INTO t VALUES (8)"));
}

TEST(Generation, GrowsWithEveryCommitOfTheWriterAndNotWithReadsOrRollbacks) {
  testsupport::TestApp t;
  const auto start = t->database.generation();
  (void)t->read()->query_one("SELECT count(*) FROM users");
  EXPECT_EQ(t->database.generation(), start);
  ASSERT_TRUE(t->conn()->execute("CREATE TABLE g (x)"));
  const auto one = t->database.generation();
  EXPECT_GT(one, start);
  {
    auto c = t->conn();
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->execute("INSERT INTO g VALUES (1)"));
    ASSERT_TRUE(c->execute("INSERT INTO g VALUES (2)"));
    EXPECT_EQ(t->database.generation(), one) << "nothing committed yet";
    ASSERT_TRUE(tx->commit());
  }
  const auto two = t->database.generation();
  EXPECT_GT(two, one);
  {
    auto c = t->conn();
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(c->execute("INSERT INTO g VALUES (3)"));
  }  // rolled back
  EXPECT_EQ(t->database.generation(), two);
}

TEST(Generation, TheLogIsStillCheckpointedAsItGrows) {
  testsupport::TestApp t;
  ASSERT_TRUE(t->conn()->execute("CREATE TABLE big (x BLOB)"));
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(t->conn()->execute("INSERT INTO big VALUES (zeroblob(100000))"));  // about 1500 pages
  const auto wal = t->config.data_dir / "tallyroom.sqlite-wal";
  std::error_code ec;
  auto size = std::filesystem::file_size(wal, ec);
  ASSERT_FALSE(ec) << wal;
  auto log = t->conn()->query_one("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(log);
  EXPECT_LT(log->i64(1), 1000) << "frames in the log: a checkpoint ran on the way (log file " << size << " bytes)";
}

// ---- the guard of a connection ----

// Whether another thread can take the mutex now.
bool free_elsewhere(std::mutex& mutex) {
  return std::async(std::launch::async, [&] { return std::unique_lock(mutex, std::try_to_lock).owns_lock(); }).get();
}

// The functions that take `const LockedConn&` count on the lock being held: a guard holds its
// mutex while it lives, and a lock that owns nothing makes no guard but ends the process.
TEST(LockedConnDeathTest, IsMadeOnlyWithItsLockHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  db::Connection c;
  std::mutex mutex;
  {
    core::LockedConn held{std::unique_lock(mutex), c};
    EXPECT_EQ(&*held, &c);
    EXPECT_FALSE(free_elsewhere(mutex)) << "the guard holds its mutex";
  }
  EXPECT_TRUE(free_elsewhere(mutex)) << "and lets it go with itself";

  struct Case {
    const char* why;
    std::function<std::unique_lock<std::mutex>()> lock;
  };
  const Case cases[] = {
      {"a lock deferred, never taken", [&] { return std::unique_lock(mutex, std::defer_lock); }},
      {"a lock of no mutex", [] { return std::unique_lock<std::mutex>(); }},
      {"a lock given back before the guard was made",
       [&] {
         std::unique_lock lock(mutex);
         lock.unlock();
         return lock;
       }},
  };
  for (const Case& k : cases)
    EXPECT_DEATH(core::LockedConn(k.lock(), c), "a locked connection was made without its lock") << k.why;
}

// ---- writes behind ----

// The values of the test's table, in order.
std::vector<std::string> values(testsupport::TestApp& t) {
  std::vector<std::string> out;
  auto rows = t->read()->query("SELECT v FROM behind ORDER BY rowid");
  if (rows)
    for (const db::Row& r : *rows) out.push_back(r.text(0));
  return out;
}

// A write behind that inserts `v`.
core::Database::Write inserting(std::string v) {
  return [v = std::move(v)](db::Connection& c) { (void)c.execute("INSERT INTO behind (v) VALUES (?1)", {v}); };
}

// A write behind does not wait for the writer: it is made once the writer is free, off the
// caller's path. Of the writes of one key waiting together only the last is made; one given only
// to take another's place is made when one waits, and dropped when none does.
TEST(WritesBehind, AreMadeOffTheCallersPathTheLastOfAKeyWinning) {
  testsupport::TestApp t(core::Config{}, runtime::Context::With::Runtime);
  ASSERT_TRUE(t->conn()->execute("CREATE TABLE behind (v TEXT)"));
  {
    auto held = t->conn();
    auto told = std::async(std::launch::async, [&] {
      t->database.write_behind("a", inserting("a1"));
      t->database.write_behind("a", inserting("a2"));
      t->database.write_behind("b", inserting("b1"), true);  // none of its key waits
      t->database.write_behind("c", inserting("c1"));
      t->database.write_behind("c", inserting("c2"), true);  // in place of c1
    });
    EXPECT_EQ(told.wait_for(testsupport::kWaitLimit), std::future_status::ready)
        << "a write behind waited for the writer";
  }
  t->database.settle();
  EXPECT_EQ(values(t), (std::vector<std::string>{"a2", "c2"}));
}

// A batch that the database refuses to begin (another process holds its write lock) is tried
// again at once, three times in a row, and then later, off the path: the write lands once the
// lock is let go, though no other write comes to carry it.
TEST(WritesBehind, RefusedForALockTheyAreTriedAgainUntilTheyLand) {
  testsupport::TestApp t(core::Config{}, runtime::Context::With::Runtime);
  ASSERT_TRUE(t->conn()->execute("CREATE TABLE behind (v TEXT)"));
  // Each try of the writer is counted, and refused at once instead of after the busy time-out.
  std::atomic<int> tries{0};
  sqlite3_busy_handler(
      t->conn()->raw(),
      [](void* counted, int) {
        ++*static_cast<std::atomic<int>*>(counted);
        return 0;
      },
      &tries);
  auto other = db::open(t->config.data_dir / "tallyroom.sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));

  t->database.write_behind("a", inserting("a1"));
  ASSERT_TRUE(testsupport::eventually([&] { return tries.load() >= 3; }, "three tries of the write refused",
                                      [&] { return std::to_string(tries.load()) + " tries"; }));
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return values(t) == std::vector<std::string>{"a1"}; }, "the write to land once the lock is let go",
      [&] { return std::to_string(tries.load()) + " tries refused, nothing written"; }));
}

// Without a path off the caller's (no runtime), a write behind is made at once.
TEST(WritesBehind, WithoutARuntimeAreMadeAtOnce) {
  testsupport::TestApp t;
  ASSERT_TRUE(t->conn()->execute("CREATE TABLE behind (v TEXT)"));
  t->database.write_behind("a", inserting("a1"));
  EXPECT_EQ(values(t), std::vector<std::string>{"a1"});
}

}  // namespace
