// What the server keeps between requests (kept::Memory): a value holds while nothing it read has
// changed, for at most a second and within its own instants; a commit ends the kept reads of what
// its writer said it changes alone, and every one when it said nothing; memory is bounded per
// account and in all, the least recently used going first.
//
// Covers src/core/kept.cpp and what src/core/database.cpp tells it of commits (LockedConn::changes).
#include "core/kept.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using kept::Basis;
using kept::Key;
using kept::Memory;

const domain::time::Instant kNoon = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{12};

// A Memory on a clock the test moves.
struct Kept {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>(kNoon);
  Memory memory{clock};

  // Keeps `text` under `name` as `owner`'s, read from `keys` now; what it holds by.
  Basis keep(const std::string& name, const std::string& owner, std::initializer_list<Key> keys,
             std::size_t cost = 100) {
    const kept::Reading reading = memory.reading(keys);
    memory.keep(name, owner, reading, std::make_shared<const std::string>(name), cost);
    return reading.basis();
  }
  bool holds(const std::string& name) { return memory.find<std::string>(name) != nullptr; }
};

// A commit of the key, as the database tells it.
std::function<void(Kept&)> commit(Key key) {
  return [key](Kept& k) {
    const std::vector keys{key};
    k.memory.committed(&keys);
  };
}

// Ana's home, read from her account and her session, against each change that may come after:
// only a change of what it read ends it, or of everything; and the clock, a second on or set back.
TEST(KeptReads, AReadHoldsUntilWhatItReadChangesAndForASecondAtMost) {
  struct Case {
    const char* what;
    std::function<void(Kept&)> after;
    bool holds;
  } cases[] = {
      {"nothing", [](Kept&) {}, true},
      {"a commit of another account", commit(Key::account("bia")), true},
      {"a commit of her account", commit(Key::account("ana")), false},
      {"a commit of her session", commit(Key::session("s-ana")), false},
      {"a commit of another of her sessions", commit(Key::session("s-ana-2")), true},
      {"a commit of the job queue", commit(Key::jobs()), true},
      {"a commit whose writer said nothing", [](Kept& k) { k.memory.committed(nullptr); }, false},
      {"a change of everything", [](Kept& k) { k.memory.changed_everything(); }, false},
      {"a change of a calendar she did not read", [](Kept& k) { k.memory.changed(Key::connection("c-bia")); }, true},
      {"a second on", [](Kept& k) { k.clock->advance(1000ms); }, true},
      {"a second and a millisecond on", [](Kept& k) { k.clock->advance(1001ms); }, false},
      {"the clock set back before the read", [](Kept& k) { k.clock->advance(-1ms); }, false},
  };
  for (const Case& c : cases) {
    Kept k;
    k.keep("home", "ana", {Key::account("ana"), Key::session("s-ana")});
    c.after(k);
    EXPECT_EQ(k.holds("home"), c.holds) << c.what;
  }
}

// A read is marked as it begins: a commit of what it reads that lands while it goes on leaves it
// unkept, whether the key was known before it began or learnt as it went (and had no stamp yet).
// A commit of another key leaves it kept.
TEST(KeptReads, AReadOvertakenByACommitOfItsKeysIsNotKept) {
  struct Case {
    const char* what;
    std::vector<Key> before;     // the keys known as it begins
    std::vector<Key> committed;  // committed while it goes on
    std::vector<Key> learnt;     // the keys it learns as it goes
    bool kept;
  } cases[] = {
      {"its account, known", {Key::account("ana")}, {Key::account("ana")}, {}, false},
      {"another account", {Key::account("ana")}, {Key::account("bia")}, {}, true},
      {"its account, learnt", {Key::session("s-ana")}, {Key::account("ana")}, {Key::account("ana")}, false},
      {"its calendars, learnt", {Key::account("ana")}, {Key::connection("c1")}, {Key::connection("c1")}, false},
  };
  for (const Case& c : cases) {
    Kept k;
    kept::Reading reading = k.memory.reading(c.before);
    k.memory.committed(&c.committed);
    for (const Key& key : c.learnt) reading.read(key);
    k.memory.keep("read", "ana", reading, std::make_shared<const std::string>("read"), 100);
    EXPECT_EQ(k.holds("read"), c.kept) << c.what;
    EXPECT_EQ(reading.basis().holds(k.memory.now()), c.kept) << c.what;
  }
}

// A page drawn from several reads holds while each of them does, each key with the mark of the read
// that took it: a calendar read again after its change leaves the page drawn from the new read
// holding, though an older read beside it never saw that change. Its own end comes first.
TEST(KeptReads, WhatIsDrawnFromReadsHoldsWhileEachDoes) {
  Kept k;
  Basis page = k.keep("session", "ana", {Key::session("s-ana"), Key::account("ana")});
  k.memory.changed(Key::connection("c1"));
  page.add(k.keep("today", "ana", {Key::account("ana"), Key::connection("c1")}));
  page.until(kNoon + 500ms);
  k.memory.keep("page", "ana", page, std::make_shared<const std::string>("page"), 100);
  EXPECT_TRUE(k.holds("page")) << "each read saw what changed before it";
  k.clock->advance(499ms);
  EXPECT_TRUE(k.holds("page"));
  k.clock->advance(1ms);
  EXPECT_FALSE(k.holds("page")) << "past its own end";

  k.clock->set(kNoon);
  k.memory.keep("page", "ana", page, std::make_shared<const std::string>("page"), 100);
  k.memory.changed(Key::connection("c1"));
  EXPECT_FALSE(k.holds("page")) << "a change of one read's key ends what was drawn from it";
  EXPECT_TRUE(k.holds("session"));

  Basis refused = k.keep("other", "ana", {Key::account("ana")});
  refused.refuse();
  k.memory.keep("refused", "ana", refused, std::make_shared<const std::string>("x"), 100);
  EXPECT_FALSE(k.holds("refused")) << "drawn from something that was not kept";
  EXPECT_FALSE(k.memory.find<int>("session")) << "asked for as another type";
}

// Each owner keeps its share, its least recently used going first, and never another's; in all,
// the least recently used of anyone go first. A value past an owner's share is not kept.
TEST(KeptReads, EachAccountKeepsItsShareTheLeastRecentlyUsedGoingFirst) {
  Kept k;
  const std::size_t quarter = Memory::kPerOwner / 4 - 1024;
  k.keep("bia:1", "bia", {Key::account("bia")}, quarter);
  for (int i = 1; i <= 4; ++i) k.keep(fmt::format("ana:{}", i), "ana", {Key::account("ana")}, quarter);
  EXPECT_TRUE(k.holds("ana:1")) << "used now: ana:2 is the least recently used";
  k.keep("ana:5", "ana", {Key::account("ana")}, quarter);
  EXPECT_FALSE(k.holds("ana:2"));
  for (const char* name : {"ana:1", "ana:3", "ana:4", "ana:5", "bia:1"}) EXPECT_TRUE(k.holds(name)) << name;
  EXPECT_LE(k.memory.cost_of("ana"), Memory::kPerOwner);

  k.keep("ana:big", "ana", {Key::account("ana")}, Memory::kPerOwner);
  EXPECT_FALSE(k.holds("ana:big")) << "more than an owner may keep";
  EXPECT_TRUE(k.holds("ana:5")) << "and nothing went for it";

  // Owners enough to fill the whole: the least recently used of all go, whoever's.
  const std::size_t owners = Memory::kInAll / Memory::kPerOwner;
  EXPECT_TRUE(k.holds("bia:1"));
  for (std::size_t i = 0; i < owners; ++i) {
    const std::string owner = fmt::format("o{}", i);
    for (int j = 0; j < 4; ++j) k.keep(fmt::format("{}:{}", owner, j), owner, {Key::account(owner)}, quarter);
  }
  EXPECT_LE(k.memory.cost(), Memory::kInAll);
  EXPECT_FALSE(k.holds("ana:3")) << "of the least recently used";
  EXPECT_TRUE(k.holds("o0:0")) << "newer than every value of ana's and bia's";
}

// ---- the commits of the database ----

// The values of a test's App, read from `keys`, kept as held.
struct AppKept {
  testsupport::TestApp t;

  void keep(const std::string& name, const Key& key) {
    const kept::Reading reading = t->kept().reading({key});
    t->kept().keep(name, "", reading, std::make_shared<const int>(1), 100);
  }
  bool holds(const std::string& name) { return t->kept().find<int>(name) != nullptr; }
  // Commits a row under a guard that says `said`.
  void commit(std::vector<Key> said) {
    auto c = t->conn();
    for (const Key& key : said) c.changes(key);
    ASSERT_TRUE(c->execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, 'ana', ?1, 'T')",
                           {app::new_id()}));
  }
};

// A commit ends the kept reads of what its writer said on its guard, and every one when it said
// nothing; what one guard said is not the next one's; a transaction rolled back ends nothing.
TEST(KeptReads, ACommitEndsTheKeptReadsOfWhatItsWriterSaid) {
  AppKept k;
  ASSERT_TRUE(k.t->conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('ana', 'a@e.com', 'A', 'h', 'T')"));
  auto keep_both = [&] {
    k.keep("ana", Key::account("ana"));
    k.keep("bia", Key::account("bia"));
    k.keep("health", Key::every_row());
  };

  keep_both();
  k.commit({Key::account("ana")});
  EXPECT_FALSE(k.holds("ana"));
  EXPECT_TRUE(k.holds("bia")) << "another account's";
  EXPECT_FALSE(k.holds("health")) << "a read of every row ends with any commit";

  keep_both();
  k.commit({});
  EXPECT_FALSE(k.holds("ana"));
  EXPECT_FALSE(k.holds("bia")) << "a write that said nothing ends everything";

  keep_both();
  {
    auto c = k.t->conn();
    c.changes(Key::account("ana"));
    ASSERT_TRUE(c->query_one("SELECT count(*) FROM folders"));
  }
  k.commit({});
  EXPECT_FALSE(k.holds("bia")) << "what the guard before said is not this one's";

  keep_both();
  {
    auto c = k.t->conn();
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES ('f', 'ana', 'f', 'T')"));
  }  // rolled back
  EXPECT_TRUE(k.holds("ana"));
  EXPECT_TRUE(k.holds("health"));
  k.t->read().changes(Key::account("bia"));  // a reader commits nothing, and says nothing
  k.commit({Key::account("ana")});
  EXPECT_TRUE(k.holds("bia"));
}

// Writers of one account commit while readers read and keep that account's row, as pages do: once
// a commit has returned, what is found kept is never older than it.
TEST(KeptReads, NoValueFoundAfterACommitIsOlderThanIt) {
  testsupport::TestApp t;
  ASSERT_TRUE(t->conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('ana', 'a@e.com', '0', 'h', 'T')"));
  kept::Memory& memory = t->kept();
  auto kept_name = [&](bool read_if_missing) -> std::int64_t {
    if (auto found = memory.find<std::int64_t>("name")) return *found;
    if (!read_if_missing) return -1;
    kept::Reading reading = memory.reading({Key::account("ana")});
    std::int64_t name = 0;
    {
      auto c = t->read();
      name = std::stoll(c->query_one("SELECT display_name FROM users WHERE id = 'ana'")->text(0));
    }
    memory.keep("name", "ana", reading, std::make_shared<const std::int64_t>(name), 8);
    return name;
  };
  constexpr int kWrites = 300;
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done.load()) (void)kept_name(true);
    });
  int stale = 0;
  std::string first_stale;
  for (int v = 1; v <= kWrites; ++v) {
    {
      auto c = t->conn();
      c.changes(Key::account("ana"));
      ASSERT_TRUE(c->execute("UPDATE users SET display_name = ?1 WHERE id = 'ana'", {std::to_string(v)}));
    }
    const std::int64_t seen = kept_name(false);
    if (seen != -1 && seen < v && stale++ == 0) first_stale = fmt::format("{} after {}", seen, v);
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(stale, 0) << "values older than the commit before: first " << first_stale;
}

}  // namespace
