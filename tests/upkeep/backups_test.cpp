#include "upkeep/backups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "search/search.hpp"
#include "support/index_damage.hpp"
#include "support/support.hpp"
#include "upkeep/deletion.hpp"

using app::App;
using base::Result;

namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;

void touch(const fs::path& p, const std::string& text = "old copy") { std::ofstream(p, std::ios::binary) << text; }

// The names in the directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string copy_name(const std::string& date) { return "tallyroom-" + date + ".sqlite"; }

void add_user(App& app, const std::string& id) {
  ASSERT_TRUE(app.conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?1 || '@example.com', ?1, 'h', "
      "'2025-01-01T00:00:00.000Z')",
      {id}));
}

// The user ids held by a copy.
std::string users_in(const fs::path& copy) {
  auto c = db::open_read_only(copy);
  if (!c) return "(cannot open)";
  auto r = c->query_one("SELECT ifnull(group_concat(id, ','), '') FROM (SELECT id FROM users ORDER BY id)");
  return r ? r->text(0) : "(no users table)";
}

struct Fixture {
  testsupport::TestApp t;
  fs::path dir() const { return t->config.data_dir / "backups"; }
};

TEST(BackupNames, WhatCountsAsAnAutomaticCopy) {
  const struct {
    std::string path;
    bool counts;
  } cases[] = {
      {"tallyroom-2025-09-01.sqlite", true},
      {"/data/backups/tallyroom-2025-09-01.sqlite", true},
      {"tallyroom-abcdefghij.sqlite", true},
      {"tallyroom-\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3\xc3\xa3.sqlite", true},
      {"tallyroom-2025-9-01.sqlite", false},
      {"tallyroom-2025-09-011.sqlite", false},
      {"tallyroom-2025-09-01.sqlite-wal", false},
      {"tallyroom-2025-09-01.sqlite-shm", false},
      {"Tallyroom-2025-09-01.sqlite", false},
      {"tallyroom-2025-09-01.db", false},
      {".partial-0b5a0b9e-7c4e-4b8f-9d55-2f7f0f1c2a3b", false},
      {"tallyroom-\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff\xfe.sqlite", false},
      {"backups/tallyroom-2025-09-01.sqlite/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(backups::is_backup_name(c.path), c.counts) << c.path;
}

TEST(DailyBackups, ListWithoutADirectoryIsEmpty) {
  Fixture f;
  EXPECT_TRUE(backups::list(f.t->config.data_dir).empty());
}

TEST(DailyBackups, OneCopyPerDateWrittenPrivately) {
  Fixture f;
  add_user(*f.t, "ana");
  auto first = backups::daily(f.t->copies());
  ASSERT_TRUE(first) << first.error().detail();
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, f.dir() / copy_name("2025-03-04"));
  EXPECT_EQ(mode_of(f.dir()), 0700u);
  EXPECT_EQ(mode_of(**first), 0600u);
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{copy_name("2025-03-04")}) << "no temporary file is left";
  EXPECT_EQ(users_in(**first), "ana");

  add_user(*f.t, "bia");
  f.t.clock->advance(std::chrono::hours(11));  // 23:00 the same UTC date
  auto second = backups::daily(f.t->copies());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "today's copy exists already";
  EXPECT_EQ(users_in(f.dir() / copy_name("2025-03-04")), "ana") << "and is left as it was";

  f.t.clock->advance(std::chrono::hours(1));  // next UTC date
  auto third = backups::daily(f.t->copies());
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third);
  EXPECT_EQ(users_in(**third), "ana,bia");
  EXPECT_EQ(backups::list(f.t->config.data_dir),
            (std::vector<fs::path>{f.dir() / copy_name("2025-03-05"), f.dir() / copy_name("2025-03-04")}));
}

TEST(DailyBackups, KeepsTheSevenCopiesWhoseNamesSortLast) {
  Fixture f;
  fs::create_directories(f.dir());
  for (const char* date : {"2025-02-26", "2025-02-27", "2025-02-28", "2025-03-01", "2025-03-02", "2025-03-03"})
    touch(f.dir() / copy_name(date));
  touch(f.dir() / copy_name("0000000000"));  // sorts first: the oldest
  touch(f.dir() / copy_name("zzzzzzzzzz"));  // sorts last: counts as the newest
  touch(f.dir() / (copy_name("2025-02-26") + "-wal"), "");
  touch(f.dir() / ".partial-left-by-a-crash");
  touch(f.dir() / "notes.txt");

  auto written = backups::daily(f.t->copies());
  ASSERT_TRUE(written) << written.error().detail();
  ASSERT_TRUE(*written);
  EXPECT_EQ(names_in(f.dir()), (std::vector<std::string>{
                                   "notes.txt",
                                   copy_name("2025-02-27"),
                                   copy_name("2025-02-28"),
                                   copy_name("2025-03-01"),
                                   copy_name("2025-03-02"),
                                   copy_name("2025-03-03"),
                                   copy_name("2025-03-04"),
                                   copy_name("zzzzzzzzzz"),
                               }))
      << "the two oldest went (with the companion file of one) and so did the unfinished copy; other files stay";
}

TEST(DailyBackups, ALeftoverTemporaryFileDoesNotStopTodaysCopy) {
  Fixture f;
  fs::create_directories(f.dir());
  touch(f.dir() / ".partial-3f0e0000-0000-4000-8000-000000000000", "half a copy");
  auto written = backups::daily(f.t->copies());
  ASSERT_TRUE(written);
  ASSERT_TRUE(*written);
  EXPECT_EQ(backups::list(f.t->config.data_dir), std::vector<fs::path>{f.dir() / copy_name("2025-03-04")});
}

// ---- copies that never finished ----

// The names in the directory of the files whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && testsupport::read_file(e.path()).find(text) != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// A copy cut short by a crash, written before a meeting was deleted, still holds its title. Each
// of these removes it (and the journal SQLite kept beside it) before anything else: the sweep of
// a start, the next daily copy, and the refresh after a deletion.
TEST(UnfinishedCopies, ALeftoverHoldingADeletedMeetingIsRemoved) {
  const struct {
    const char* name;
    std::function<void(App&)> act;
  } cases[] = {
      {"the start of serve", [](App& app) { jobs::sweep_partials(app.deletion()); }},
      {"the next daily copy", [](App& app) { ASSERT_TRUE(backups::daily(app.copies())); }},
      {"the refresh after a deletion", [](App& app) { ASSERT_TRUE(backups::after_deletion(app.copies())); }},
  };
  constexpr std::string_view kTitle = "Demissão sigilosa do diretor";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    add_user(*f.t, "ana");
    ASSERT_TRUE(f.t->conn()->execute(
        "INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) "
        "VALUES ('m1', 'ana', ?1, 'UTC', 'manual', 'draft', 'T', 'T')",
        {kTitle}));
    fs::create_directories(f.dir());
    const fs::path leftover = f.dir() / ".partial-6f1c2a4e-0000-4000-8000-000000000000";
    ASSERT_TRUE(db::backup(*f.t->conn(), leftover));
    touch(leftover.string() + "-journal", std::string(kTitle));
    ASSERT_EQ(files_holding(f.dir(), kTitle).size(), 2u);
    ASSERT_TRUE(f.t->conn()->execute("DELETE FROM meetings WHERE id = 'm1'"));

    c.act(*f.t);
    EXPECT_EQ(files_holding(f.dir(), kTitle), std::vector<std::string>{});
    for (const std::string& name : names_in(f.dir())) EXPECT_FALSE(name.starts_with(".partial-")) << name;
  }
}

// A copy being written holds the directory's lock (another process's, here the test's): the
// sweep of a start leaves its file alone, and removes it once the lock is let go.
TEST(UnfinishedCopies, ACopyBeingWrittenIsLeftAlone) {
  Fixture f;
  fs::create_directories(f.dir());
  touch(f.dir() / ".partial-being-written", "half a copy");
  const int fd = ::open(f.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(backups::remove_unfinished(f.t->config.data_dir), 0u);
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{".partial-being-written"});
  ::close(fd);
  EXPECT_EQ(backups::remove_unfinished(f.t->config.data_dir), 1u);
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{});
}

TEST(AfterDeletion, LeavesOnlyAFreshCopyOfToday) {
  Fixture f;
  add_user(*f.t, "ana");
  ASSERT_TRUE(backups::daily(f.t->copies()));  // today's copy holds ana
  for (const char* date : {"2025-03-02", "2025-03-03"}) touch(f.dir() / copy_name(date));
  ASSERT_TRUE(f.t->conn()->execute("DELETE FROM users WHERE id = 'ana'"));
  add_user(*f.t, "bia");

  auto r = backups::after_deletion(f.t->copies());
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{copy_name("2025-03-04")});
  EXPECT_EQ(users_in(f.dir() / copy_name("2025-03-04")), "bia") << "written after the deletion";
  EXPECT_EQ(mode_of(f.dir() / copy_name("2025-03-04")), 0600u);
}

TEST(AfterDeletion, ACopyThatCannotBeRemovedDoesNotKeepTheOthers) {
  Fixture f;
  fs::create_directories(f.dir());
  touch(f.dir() / copy_name("2025-03-04"));
  touch(f.dir() / copy_name("2025-03-03"));
  fs::create_directories(f.dir() / copy_name("2025-03-02"));  // a directory with a file: cannot be removed
  touch(f.dir() / copy_name("2025-03-02") / "inside");
  touch(f.dir() / copy_name("2025-03-01"));
  add_user(*f.t, "ana");

  auto r = backups::after_deletion(f.t->copies());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Internal);
  EXPECT_EQ(names_in(f.dir()), (std::vector<std::string>{copy_name("2025-03-02"), copy_name("2025-03-04")}))
      << "the older copy went all the same";
  EXPECT_EQ(users_in(f.dir() / copy_name("2025-03-04")), "ana") << "the fresh copy replaced today's";
}

TEST(AfterDeletion, AFailedCopyStillRemovesTheOldCopies) {
  Fixture f;
  fs::create_directories(f.dir());
  touch(f.dir() / copy_name("2025-03-03"));
  // Today's name is taken by a directory that is not empty, so the finished copy cannot take it.
  fs::create_directories(f.dir() / copy_name("2025-03-04"));
  touch(f.dir() / copy_name("2025-03-04") / "inside");

  auto r = backups::after_deletion(f.t->copies());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Internal) << "today's name cannot be removed either";
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{copy_name("2025-03-04")})
      << "the old copy, which may hold the deleted meeting, went; no temporary file is left";
}

// ---- copies that `restore` takes ----

// A meeting of ana's in the index, as a write leaves it.
void add_meeting(App& app, const std::string& id, const std::string& title) {
  auto c = app.conn();
  ASSERT_TRUE(
      c->execute("INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) "
                 "VALUES (?1, 'ana', ?2, 'UTC', 'manual', 'draft', 'T', 'T')",
                 {id, title}));
  ASSERT_TRUE(search::reindex(c, id));
}

// The copy restored into a scratch database: the titles of the meetings that the restored index
// finds for `query`, or why the restore refused it.
std::string restored_finds(const fs::path& copy, const fs::path& scratch, const std::string& query) {
  auto c = db::open(scratch);
  if (!c) return "(scratch: " + c.error().detail() + ")";
  if (auto r = db::restore(*c, copy); !r) return "(refused: " + r.error().detail() + ")";
  auto found = c->query_one(
      "SELECT ifnull(group_concat(title, ','), '') FROM (SELECT title FROM note_search WHERE note_search MATCH ?1 "
      "ORDER BY title)",
      {query});
  return found ? found->text(0) : "(search failed: " + found.error().detail() + ")";
}

// The two ways the program writes a copy: the daily copy, and the command `backup`.
struct Writer {
  const char* name;
  std::function<Result<fs::path>(App&, const fs::path& elsewhere)> write;
};
const Writer kWriters[] = {
    {"the daily copy",
     [](App& app, const fs::path&) -> Result<fs::path> {
       auto written = TRY(backups::daily(app.copies()));
       if (!written) return std::unexpected(base::AppError::internal("today's copy existed"));
       return *written;
     }},
    {"the command's copy",
     [](App& app, const fs::path& elsewhere) -> Result<fs::path> {
       const fs::path target = elsewhere / "copia.sqlite";
       TRY_VOID(backups::copy_to(*app.conn(), target));
       return target;
     }},
};

// A start that made a broken index again owes the VACUUM that leaves the broken pages behind;
// while it is owed (the VACUUM could not run), the live file fails SQLite's check. Every copy
// written meanwhile is mended as it is written, and `restore` takes it; the live file is left to
// the next start.
TEST(SoundCopies, ACopyMadeWhileAVacuumIsOwedPassesRestore) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    Fixture f;
    add_user(*f.t, "ana");
    add_meeting(*f.t, "m1", "Orçamento anual");
    add_meeting(*f.t, "m2", "Plano de vendas");
    const fs::path live = f.t->config.data_dir / "tallyroom.sqlite";
    {
      auto held = f.t->conn();
      testsupport::index_damages().front().apply(live);  // a broken b-tree in the index
      ASSERT_EQ(search::mend_index(*held), search::IndexState::MadeAgain);
      ASSERT_TRUE(db::vacuum_owed(*held).value_or(false));
    }
    ASSERT_NE(testsupport::integrity_of(live), "ok");

    auto copy = w.write(*f.t, f.t.dir.path() / "operador");
    ASSERT_TRUE(copy) << copy.error().detail();
    EXPECT_EQ(restored_finds(*copy, f.t.dir.path() / "scratch.sqlite", "vendas"), "Plano de vendas");
    auto reader = db::open_read_only(*copy);
    ASSERT_TRUE(reader);
    EXPECT_EQ(db::vacuum_owed(*reader).value_or(true), false) << "the copy owes nothing";
    EXPECT_TRUE(db::vacuum_owed(*f.t->conn()).value_or(false)) << "the live file is left to the next start";
  }
}

// Overwrites a leaf page of the audit table in the live file, as a failing disk would: damage
// that no mending of a copy can leave behind.
void break_audit_table(App& app) {
  const fs::path live = app.config.data_dir / "tallyroom.sqlite";
  auto held = app.conn();  // nobody reads or writes meanwhile
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    auto c = db::open(live);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                         "INSERT INTO audit_events (owner_id, action, detail, created_at) "
                         "SELECT 'ana', 'filler', hex(randomblob(200)), 'T' FROM n"));
    ASSERT_EQ(c->query_one("PRAGMA wal_checkpoint(TRUNCATE)")->i64(0), 0) << "every page is in the file itself";
    page_size = c->query_one("PRAGMA page_size")->i64(0);
    auto leaf = c->query_one(
        "SELECT pageno FROM dbstat WHERE name = 'audit_events' AND pagetype = 'leaf' ORDER BY pageno DESC LIMIT 1");
    ASSERT_TRUE(leaf) << leaf.error().detail();
    page = leaf->i64(0);
  }
  std::fstream file(live, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xab');
  file.seekp((page - 1) * page_size);
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.flush());
}

// A live file damaged beyond what mending a copy helps: no copy it would give is written. The
// sound copies already there stay as they were, the operator's copy at the name typed included,
// and no temporary file is left; only the refresh after a deletion removes the old copies, since
// they hold the deleted meeting.
TEST(SoundCopies, ACopyThatCannotBeMadeSoundIsNeverWritten) {
  Fixture f;
  add_user(*f.t, "ana");
  add_meeting(*f.t, "m1", "Orçamento anual");
  f.t.clock->advance(-std::chrono::hours(24));
  ASSERT_TRUE(backups::daily(f.t->copies()));
  f.t.clock->advance(std::chrono::hours(24));
  const fs::path yesterday = f.dir() / copy_name("2025-03-03");
  const fs::path operators = f.t.dir.path() / "operador";
  ASSERT_TRUE(kWriters[1].write(*f.t, operators));
  const std::string operators_copy = testsupport::read_file(operators / "copia.sqlite");
  break_audit_table(*f.t);

  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    auto copy = w.write(*f.t, operators);
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{copy_name("2025-03-03")});
  EXPECT_EQ(names_in(operators), std::vector<std::string>{"copia.sqlite"});
  EXPECT_TRUE(testsupport::read_file(operators / "copia.sqlite") == operators_copy) << "the operator's copy changed";
  EXPECT_EQ(users_in(yesterday), "ana");

  testing::internal::CaptureStdout();
  auto refreshed = backups::after_deletion(f.t->copies());
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(refreshed) << refreshed.error().detail();
  EXPECT_FALSE(*refreshed) << "no fresh copy";
  EXPECT_EQ(names_in(f.dir()), std::vector<std::string>{});
  EXPECT_NE(logged.find("no backup after a deletion"), std::string::npos) << logged;
}

}  // namespace
