// The database: the migrations up and down, the schema's constraints and triggers, copies and
// restores.
//
// Covers src/store/db.cpp, src/store/copies.cpp and src/store/migrations.cpp.
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "domain/time.hpp"
#include "support/support.hpp"

using base::ErrorKind;

namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::TempDir;

// This reads 2025-09-01T12:30:00.250Z. The 250 ms make the value a time point in milliseconds, so
// the check on applied_at also shows that fractions of a second survive being written as text.
const auto kNow = std::chrono::sys_days{std::chrono::year{2025} / 9 / 1} + std::chrono::hours{12} +
                  std::chrono::minutes{30} + std::chrono::milliseconds{250};

// What migrate returns on an empty database: the versions it applied, lowest first. A sixth
// migration changes this list, and with it the row count, the names and the rollback sequences
// spelled out in the tests below.
const std::vector<std::int64_t> kAll{1, 2, 3, 4, 5};
// What migrate returns when it finds nothing to apply; that is a success, not an error.
const std::vector<std::int64_t> kNone{};

// Hands the caller the open connection by moving it out of the result. The check is EXPECT because
// the ASSERT macros return without a value and do not compile in a function that returns one.
db::Connection open_at(const fs::path& p) {
  auto c = db::open(p);
  EXPECT_TRUE(c) << (c ? "" : c.error().detail());
  return std::move(*c);
}

// Names of the schema objects of one type, without SQLite's own.
std::vector<std::string> names(db::Connection& c, std::string_view type) {
  std::vector<std::string> out;
  // In LIKE, `_` stands for exactly one character and `%` for zero or more. The second pattern
  // therefore drops the tables SQLite keeps behind the full-text table, whose names go on after
  // `note_search`, but keeps note_search itself, which is too short to match.
  auto rows = c.query(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'note_search_%' ORDER BY name",
      {type});
  EXPECT_TRUE(rows);
  for (const auto& r : *rows) out.push_back(r.text(0));
  return out;
}

std::vector<std::string> columns(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto rows = c.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table});
  EXPECT_TRUE(rows);
  for (const auto& r : *rows) out.push_back(r.text(0));
  return out;
}

// The whole schema as SQLite keeps it, for comparing two databases.
std::vector<std::string> schema(db::Connection& c) {
  std::vector<std::string> out;
  // Comparing the sql column as well means that a table rebuilt with the same columns but a
  // different definition counts as a difference. sqlite_sequence is left out because SQLite
  // creates it by itself for AUTOINCREMENT and does not let it be dropped.
  auto rows = c.query(
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name <> 'sqlite_sequence' ORDER BY type, name");
  EXPECT_TRUE(rows);
  for (const auto& r : *rows) out.push_back(r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3));
  return out;
}

std::int64_t count(db::Connection& c, const std::string& sql) {
  auto r = c.query_one(sql);
  EXPECT_TRUE(r) << sql;
  return r ? r->i64(0) : -1;
}

// The version a successful rollback undid.
std::optional<std::int64_t> down(db::Connection& c) {
  auto r = db::rollback(c);
  EXPECT_TRUE(r) << (r ? "" : r.error().detail());
  // Three results stay apart: a version that was undone, nullopt when no migration was left to
  // undo, and -1 when the rollback itself failed.
  return r ? *r : std::optional<std::int64_t>(-1);
}

bool has_table(db::Connection& c, std::string_view name) {
  auto r = c.query_opt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {name});
  // Two conditions in one: the query ran, and it found a row. A failed query therefore also reads
  // as false.
  return r && *r;
}

// The indexes are listed by the migration that adds them, so that the rollback test can put
// together the set expected after each step down: all four lists at version 4, three at version 3,
// two at version 2 and this one alone at version 1. Migration 5 adds a table but no index to these
// lists.
const std::vector<std::string> kIndexesV1{
    "action_items_owner_due",
    "attendees_meeting",
    "audio_chunks_meeting",
    "audit_events_owner",
    "auth_sessions_user",
    "captures_open",
    "jobs_due",
    "jobs_meeting",
    "meetings_external",
    "meetings_owner_folder",
    "meetings_owner_start",
    "meetings_owner_status",
    "note_sections_meeting",
    "transcript_segments_meeting",
};
// AFailingMigrationLeavesNoTrace takes the first of these names beforehand to make migration 2
// fail.
const std::vector<std::string> kIndexesV2Extra{"calendar_connections_builtin", "calendar_connections_owner"};
const std::vector<std::string> kIndexesV3Extra{"action_items_assignee", "action_items_meeting",
                                               "action_items_note",     "audio_chunks_capture",
                                               "note_sections_note",    "transcript_segments_chunk"};
const std::vector<std::string> kIndexesV4Extra{"meetings_owner_archived", "meetings_owner_recent",
                                               "meetings_owner_status_start", "search_rows_meeting"};

// Joins the lists and sorts them bytewise, which is also how SQLite orders names, so the result
// can be compared directly with names(). Duplicates are kept: an index entered in two lists would
// appear twice here and once in the database, and the comparison would fail.
std::vector<std::string> sorted_union(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- migrations ----

TEST(Migrate, CreatesTheDirectoryAndAppliesEachMigrationOnce) {
  TempDir dir;
  // Neither `new` nor `deeper` exists yet, so open has to create more than one level of
  // directories.
  const auto path = dir.path() / "new" / "deeper" / "tallyroom.sqlite";
  auto c = open_at(path);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(db::migrate(c, kNow), kAll);
  // The second run is given a later time on purpose. Had it written the rows again, applied_at
  // would read 13:30 instead of the 12:30 checked below.
  EXPECT_EQ(db::migrate(c, kNow + std::chrono::hours(1)), kNone);

  auto rows = c.query("SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  const char* names_in_order[] = {"init", "calendars", "indexes", "lookup_indexes", "search_rebuild"};
  // Versions count from 1 and the array from 0, so entry 0, `init`, belongs to version 1 and entry
  // 4, `search_rebuild`, to version 5.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*rows)[i].i64(0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ((*rows)[i].text(1), names_in_order[i]);
    EXPECT_EQ((*rows)[i].text(2), "2025-09-01T12:30:00.250Z") << "one instant for the whole run";
  }
}

TEST(Migrate, TheSchemaAtVersion5) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  ASSERT_EQ(db::migrate(c, kNow), kAll);
  // The lists are compared whole, so an object that is there without being expected fails the test
  // just as a missing one does. The full-text table note_search counts as a table, since SQLite
  // records virtual tables under that type.
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"action_items",
                                                         "attendees",
                                                         "audio_chunks",
                                                         "audit_events",
                                                         "auth_sessions",
                                                         "calendar_connections",
                                                         "captures",
                                                         "folders",
                                                         "jobs",
                                                         "meetings",
                                                         "note_search",
                                                         "note_sections",
                                                         "notes",
                                                         "oauth_states",
                                                         "provider_events",
                                                         "schema_migrations",
                                                         "search_rebuild",
                                                         "templates",
                                                         "transcript_segments",
                                                         "users"}));
  EXPECT_EQ(names(c, "index"), sorted_union({kIndexesV1, kIndexesV2Extra, kIndexesV3Extra, kIndexesV4Extra}));
  EXPECT_EQ(columns(c, "search_rebuild"), (std::vector<std::string>{"id", "reason", "marked_at"}));
  // These triggers hold the rules exercised further down: the first two refuse an assignee from
  // another meeting, the last two keep audit history from being changed or deleted.
  EXPECT_EQ(names(c, "trigger"),
            (std::vector<std::string>{"action_items_assignee_insert", "action_items_assignee_update",
                                      "audit_events_no_delete", "audit_events_no_update"}));
  EXPECT_EQ(columns(c, "oauth_states"), (std::vector<std::string>{"state_hash", "owner_id", "provider", "created_at",
                                                                  "expires_at", "verifier_cipher"}));
  // For these two wide tables only the number of columns is fixed; a renamed column would pass
  // here.
  EXPECT_EQ(columns(c, "meetings").size(), 19u);
  EXPECT_EQ(columns(c, "calendar_connections").size(), 17u);
  // foreign_keys and secure_delete belong to the connection, not to the file, so it is open that
  // has to set them each time. The cascades tested below depend on the first. WAL mode, by
  // contrast, is recorded in the database file.
  EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(c, "PRAGMA secure_delete"), 1);
  auto mode = c.query_one("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->text(0), "wal");
}

TEST(Rollback, WalksDownOneMigrationAtATime) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  ASSERT_EQ(db::migrate(c, kNow), kAll);

  // Each call undoes only the highest applied version and returns it. The checks after each step
  // look at what that migration had added.
  EXPECT_EQ(down(c), std::optional<std::int64_t>(5));
  EXPECT_FALSE(has_table(c, "search_rebuild"));

  EXPECT_EQ(down(c), std::optional<std::int64_t>(4));
  // The four indexes of migration 4 are gone and those of the three earlier migrations are
  // untouched.
  EXPECT_EQ(names(c, "index"), sorted_union({kIndexesV1, kIndexesV2Extra, kIndexesV3Extra}));

  EXPECT_EQ(down(c), std::optional<std::int64_t>(3));
  EXPECT_EQ(names(c, "index"), sorted_union({kIndexesV1, kIndexesV2Extra}));

  // Undoing migration 2 does more than drop things: calendar_accounts comes back in place of
  // calendar_connections, and oauth_states loses verifier_cipher, going from six columns to five.
  EXPECT_EQ(down(c), std::optional<std::int64_t>(2));
  EXPECT_TRUE(has_table(c, "calendar_accounts"));
  EXPECT_FALSE(has_table(c, "calendar_connections"));
  EXPECT_EQ(columns(c, "oauth_states"),
            (std::vector<std::string>{"state_hash", "owner_id", "provider", "created_at", "expires_at"}));
  EXPECT_EQ(columns(c, "calendar_accounts"),
            (std::vector<std::string>{"owner_id", "provider", "access_cipher", "refresh_cipher", "expires_at",
                                      "connected_at"}));
  EXPECT_EQ(names(c, "index"), sorted_union({kIndexesV1}));

  EXPECT_EQ(down(c), std::optional<std::int64_t>(1));
  // The bookkeeping table outlives the last step down. That is what lets the next calls answer
  // that nothing is left, where a database that was never migrated gives an error.
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"schema_migrations"}));
  EXPECT_EQ(names(c, "index"), std::vector<std::string>{});
  EXPECT_EQ(names(c, "trigger"), std::vector<std::string>{});

  // Asked twice, because having nothing to undo must not alter the state the next call finds.
  EXPECT_EQ(down(c), std::nullopt);
  EXPECT_EQ(down(c), std::nullopt);
  EXPECT_EQ(count(c, "SELECT count(*) FROM schema_migrations"), 0);
}

TEST(Rollback, MigratingAgainRebuildsTheSameSchema) {
  TempDir dir;
  // A database that only ever went up serves as the reference for the one that goes down and up.
  auto fresh = open_at(dir.path() / "fresh.sqlite");
  ASSERT_EQ(db::migrate(fresh, kNow), kAll);
  auto c = open_at(dir.path() / "cycled.sqlite");
  ASSERT_EQ(db::migrate(c, kNow), kAll);

  // Four steps undo 5, 4, 3 and 2 and leave version 1 in place, so this round tests that the later
  // migrations can be applied again on top of what their own down steps left behind.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db::rollback(c));
  EXPECT_EQ(db::migrate(c, kNow), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(schema(c), schema(fresh));

  // The second round goes through version 1 too, so that every table is created anew.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db::rollback(c));
  EXPECT_EQ(db::migrate(c, kNow), kAll);
  EXPECT_EQ(schema(c), schema(fresh));
}

TEST(Rollback, DownAndUpAgainOnADatabaseWithData) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  ASSERT_EQ(db::migrate(c, kNow), kAll);
  // The rows go in parents first, because foreign keys are enforced as each statement runs. The
  // data covers what migration 2 changes, a connection and a sign-in state with a verifier, and
  // includes an audit event, which a plain DELETE could not remove because a trigger refuses it.
  ASSERT_TRUE(c.execute_batch(R"sql(
    INSERT INTO users (id, email, display_name, password_hash, created_at)
      VALUES ('u1', 'ana@example.com', 'Ana', 'h', '2025-01-01T00:00:00.000Z');
    INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at)
      VALUES ('m1', 'u1', 'Planejamento', 'UTC', 'manual', 'draft', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z');
    INSERT INTO calendar_connections (id, owner_id, kind, label, access_cipher, created_at)
      VALUES ('cc1', 'u1', 'google', 'Trabalho', x'0102', '2025-01-01T00:00:00.000Z');
    INSERT INTO oauth_states (state_hash, owner_id, provider, created_at, expires_at, verifier_cipher)
      VALUES ('s1', 'u1', 'google', '2025-01-01T00:00:00.000Z', '2025-01-01T00:10:00.000Z', x'0303');
    INSERT INTO audit_events (owner_id, action, created_at) VALUES ('u1', 'meeting.created', '2025-01-01T00:00:00.000Z');
  )sql"));

  ASSERT_EQ(down(c), std::optional<std::int64_t>(5));
  ASSERT_EQ(down(c), std::optional<std::int64_t>(4));
  ASSERT_EQ(down(c), std::optional<std::int64_t>(3));
  ASSERT_EQ(down(c), std::optional<std::int64_t>(2));
  // Going below version 2 takes the verifier column away, but the row and its other columns must
  // still be there.
  EXPECT_EQ(count(c, "SELECT count(*) FROM oauth_states WHERE state_hash = 's1'"), 1)
      << "rows keep their other columns";
  EXPECT_EQ(count(c, "SELECT count(*) FROM meetings"), 1);

  EXPECT_EQ(db::migrate(c, kNow), (std::vector<std::int64_t>{2, 3, 4, 5}));
  // What a step down discarded does not come back with the step up: calendar_connections is
  // created empty, and the surviving oauth_states row has NULL in the restored column.
  EXPECT_EQ(count(c, "SELECT count(*) FROM calendar_connections"), 0) << "connections are lost";
  EXPECT_EQ(count(c, "SELECT count(*) FROM oauth_states WHERE verifier_cipher IS NULL"), 1) << "verifier is lost";
  EXPECT_EQ(count(c, "SELECT count(*) FROM users"), 1);

  // All the way down with rows in the tables (foreign keys on) and up again.
  for (std::int64_t v : {5, 4, 3, 2, 1}) ASSERT_EQ(down(c), std::optional<std::int64_t>(v));
  EXPECT_FALSE(has_table(c, "users"));
  EXPECT_EQ(db::migrate(c, kNow), kAll);
  EXPECT_EQ(count(c, "SELECT count(*) FROM users"), 0);
}

TEST(Migrate, AFailingMigrationLeavesNoTrace) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  // Migration 2 creates its table and first index, then stumbles on an index name already taken.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE blocker (x); CREATE INDEX calendar_connections_builtin ON blocker (x);"));

  // Migration 1 succeeds in this same call before migration 2 fails, so the result is an error
  // although the database did advance by one version.
  auto r = db::migrate(c, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_NE(r.error().detail().find("calendar_connections_builtin"), std::string::npos) << r.error().detail();
  // The connection must not be left inside the failed migration's transaction: the statements
  // below, and the second migrate, run on it.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT group_concat(version) FROM schema_migrations"), 1) << "migration 1 stays applied";
  // Together these checks show that migration 2 was undone as a whole. Its new table and its first
  // index are gone, the old calendar_accounts is still there, and oauth_states has its five
  // columns without the verifier.
  EXPECT_FALSE(has_table(c, "calendar_connections"));
  EXPECT_TRUE(has_table(c, "calendar_accounts"));
  EXPECT_EQ(columns(c, "oauth_states").size(), 5u);
  EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 'calendar_connections_owner'"), 0);

  // Dropping the table drops its index as well and frees the name. The next run then starts at
  // version 2, since version 1 was kept.
  ASSERT_TRUE(c.execute_batch("DROP TABLE blocker;"));
  EXPECT_EQ(db::migrate(c, kNow), (std::vector<std::int64_t>{2, 3, 4, 5}));
}

TEST(Migrate, AVersionFromANewerProgramIsLeftAlone) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  ASSERT_EQ(db::migrate(c, kNow), kAll);
  ASSERT_TRUE(c.execute("INSERT INTO schema_migrations (version, name, applied_at) VALUES (6, 'future', 'x')"));
  const auto before = schema(c);

  // Versions 1 to 5 are already recorded, so there is nothing to apply, and the unknown sixth row
  // is no obstacle.
  EXPECT_EQ(db::migrate(c, kNow), kNone);
  // Rollback goes by the highest recorded version, here 6, for which this program has no down
  // step. It stops there instead of passing over it and undoing 5, which version 6 may build on.
  auto r = db::rollback(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().detail(), "unknown migration version");
  EXPECT_EQ(schema(c), before);
  // Five rows of its own and the added one: the refused rollback removed none.
  EXPECT_EQ(count(c, "SELECT count(*) FROM schema_migrations"), 6);
}

TEST(Rollback, ADatabaseNeverMigratedFails) {
  TempDir dir;
  auto c = open_at(dir.path() / "t.sqlite");
  // Rollback does not create the bookkeeping table; only a migrated database has it. The error
  // therefore names the missing table, unlike the nullopt of a database that was migrated and then
  // taken all the way down.
  auto r = db::rollback(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_NE(r.error().detail().find("schema_migrations"), std::string::npos) << r.error().detail();
}

TEST(Open, FilesAreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  // Under this umask a file created with SQLite's usual permissions would be 0644 and readable by
  // others, so 0600 can only come from the program setting it. The umask belongs to the whole
  // process, hence the old value is kept to be put back.
  const mode_t old = ::umask(022);
  const auto path = dir.path() / "d" / "tallyroom.sqlite";
  {
    auto c = open_at(path);
    ASSERT_EQ(db::migrate(c, kNow), kAll);
    // The -wal and -shm files are looked at while the connection is open, because SQLite normally
    // deletes both when the last connection closes. The migration has written by then, so both
    // exist.
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
    ASSERT_TRUE(fs::exists(path.string() + "-shm"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  }
  ::umask(old);
}

// ---- constraints and triggers ----

class Schema : public ::testing::Test {
 protected:
  // Each test starts from the same small set of rows. Meeting m1 has one of nearly everything, m2
  // only an attendee, a2, who serves as the person from another meeting, and u2 owns nothing. A
  // failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    c_ = open_at(dir_.path() / "t.sqlite");
    ASSERT_EQ(db::migrate(c_, kNow), kAll);
    // Order matters, since a row can refer only to what is already there: users, then meetings,
    // then what hangs from them. The instants are just 'T' because the schema accepts that text in
    // these columns. Capture c1 is left recording so that a second open capture can collide with
    // it.
    ASSERT_TRUE(c_.execute_batch(R"sql(
      INSERT INTO users (id, email, display_name, password_hash, created_at)
        VALUES ('u1', 'ana@example.com', 'Ana', 'h', 'T'), ('u2', 'bia@example.com', 'Bia', 'h', 'T');
      INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at)
        VALUES ('m1', 'u1', 'Um', 'UTC', 'manual', 'draft', 'T', 'T'),
               ('m2', 'u1', 'Dois', 'UTC', 'manual', 'draft', 'T', 'T');
      INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, created_at)
        VALUES ('a1', 'm1', 'u1', 'Caio', 'caio@example.com', 'manual', 'T'),
               ('a2', 'm2', 'u1', 'Duda', NULL, 'manual', 'T');
      INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES ('n1', 'm1', 'u1', 'draft', 'T');
      INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at)
        VALUES ('c1', 'm1', 'u1', 'recording', 'T', 'T');
      INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256,
                                content_type, uploaded_at)
        VALUES ('k1', 'c1', 'm1', 'u1', 0, 0, 'audio/k1', 10, 'ab', 'audio/wav', 'T');
      INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label,
                                       text_cipher, created_at)
        VALUES ('s1', 'm1', 'u1', 'k1', 0, 0, 10, 'A', x'00', 'T');
      INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, origin, position, updated_at)
        VALUES ('i1', 'n1', 'm1', 'u1', 'Enviar ata', 'a1', 'manual', 0, 'T');
      INSERT INTO audit_events (owner_id, meeting_id, action, created_at) VALUES ('u1', 'm1', 'meeting.created', 'T');
      INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES ('cc1', 'u1', 'device', 'Mac', 'T');
    )sql"));
  }

  // Declared before the connection so that it is destroyed after it: members go in reverse order,
  // and the database is closed before its directory goes.
  TempDir dir_;
  db::Connection c_;
};

// Conflict covers the table constraints and also the audit triggers. The assignee triggers stand
// apart because their refusal arrives as Invalid with a message meant for the user.
enum class Outcome { Accepted, Conflict, AssigneeRefused };

TEST_F(Schema, ConstraintsAndTriggers) {
  // The statements are plain pointers, so those put together at run time are held in named strings
  // that live until the end of the test; a temporary would be gone before the loop reads it.
  struct Case {
    const char* why;
    const char* sql;
    Outcome outcome;
  };
  // The column list is left open, without its closing parenthesis, so that each case can add the
  // columns it is about before closing it.
  const char* meeting = "INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at";
  const std::string live_no_consent =
      std::string(meeting) + ") VALUES ('m3', 'u1', 'T', 'UTC', 'manual', 'live', 'T', 'T')";
  const std::string live_consent =
      std::string(meeting) + ", consent_confirmed_at) VALUES ('m3', 'u1', 'T', 'UTC', 'manual', 'live', 'T', 'T', 'T')";
  const std::string calendar_no_event =
      std::string(meeting) + ") VALUES ('m3', 'u1', 'T', 'UTC', 'calendar', 'draft', 'T', 'T')";
  const std::string manual_with_event =
      std::string(meeting) + ", external_event_id) VALUES ('m3', 'u1', 'T', 'UTC', 'manual', 'draft', 'T', 'T', 'e')";
  const std::string ends_first = std::string(meeting) +
                                 ", starts_at, ends_at) VALUES ('m3', 'u1', 'T', 'UTC', 'manual', 'draft', 'T', 'T', "
                                 "'2025-01-02T10:00:00.000Z', '2025-01-02T09:00:00.000Z')";
  // Both rows are in one statement: m4 collides with m3 on the same owner, provider and event, and
  // the whole INSERT is refused.
  const std::string event_twice = std::string(meeting) +
                                  ", calendar_provider, external_event_id) VALUES "
                                  "('m3', 'u1', 'T', 'UTC', 'calendar', 'draft', 'T', 'T', 'google', 'ev1'), "
                                  "('m4', 'u1', 'T', 'UTC', 'calendar', 'draft', 'T', 'T', 'google', 'ev1')";
  // The counterpart of the case above: m4 differs from m3 only in its owner and m5 only in its
  // provider, and either difference is enough.
  const std::string event_other_owner = std::string(meeting) +
                                        ", calendar_provider, external_event_id) VALUES "
                                        "('m3', 'u1', 'T', 'UTC', 'calendar', 'draft', 'T', 'T', 'google', 'ev1'), "
                                        "('m4', 'u2', 'T', 'UTC', 'calendar', 'draft', 'T', 'T', 'google', 'ev1'), "
                                        "('m5', 'u1', 'T', 'UTC', 'calendar', 'draft', 'T', 'T', 'ics', 'ev1')";
  const std::string unknown_owner =
      std::string(meeting) + ") VALUES ('m3', 'nobody', 'T', 'UTC', 'manual', 'draft', 'T', 'T')";
  // No cited segment is among these columns. The three cases below vary only kind and origin, and
  // show that the citation is demanded for a decision that was generated, but not for a generated
  // summary nor for an edited decision.
  const char* section =
      "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, updated_at) ";
  const std::string decision_generated =
      std::string(section) + "VALUES ('ns', 'n1', 'm1', 'u1', 'decision', 'b', 0, 'generated', 'T')";
  const std::string summary_generated =
      std::string(section) + "VALUES ('ns', 'n1', 'm1', 'u1', 'summary', 'b', 0, 'generated', 'T')";
  const std::string decision_edited =
      std::string(section) + "VALUES ('ns', 'n1', 'm1', 'u1', 'decision', 'b', 0, 'edited', 'T')";
  // Ends with a comma after updated_at so that each case supplies the last column name, and its
  // value as the last one.
  const char* item =
      "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, position, updated_at, ";
  // Month 19 and day 39 do not exist, yet the row is accepted: the schema looks at the form of the
  // text, not at the calendar. Whoever needs a real date has to check it before it gets here.
  const std::string due_pattern =
      std::string(item) + "due_date) VALUES ('i2', 'n1', 'm1', 'u1', 'b', 'manual', 1, 'T', '2025-19-39')";
  const std::string due_words =
      std::string(item) + "due_date) VALUES ('i2', 'n1', 'm1', 'u1', 'b', 'manual', 1, 'T', 'amanhã')";
  // Attendee a2 exists, so the foreign key alone would be satisfied; it belongs to m2 while the
  // item belongs to m1, and only the trigger sees that.
  const std::string assignee_elsewhere =
      std::string(item) + "assignee_attendee_id) VALUES ('i2', 'n1', 'm1', 'u1', 'b', 'manual', 1, 'T', 'a2')";
  const std::string assignee_here =
      std::string(item) + "assignee_attendee_id) VALUES ('i2', 'n1', 'm1', 'u1', 'b', 'manual', 1, 'T', 'a1')";

  // Each case starts again from the rows of SetUp, which is why ids such as m3, c2 and i2 can
  // recur. Limits are tried one step outside: 65 characters where 64 fit (`%.65c` repeats the x 65
  // times), 6 days where 7 is the least, colour 10 where 9 is the last.
  const Case cases[] = {
      {"a live meeting needs consent", live_no_consent.c_str(), Outcome::Conflict},
      {"a live meeting with consent", live_consent.c_str(), Outcome::Accepted},
      {"a calendar meeting needs its event id", calendar_no_event.c_str(), Outcome::Conflict},
      {"a manual meeting has no event id", manual_with_event.c_str(), Outcome::Conflict},
      {"a meeting cannot end before it starts", ends_first.c_str(), Outcome::Conflict},
      {"one meeting per calendar event and owner", event_twice.c_str(), Outcome::Conflict},
      {"the same event id for another owner or calendar", event_other_owner.c_str(), Outcome::Accepted},
      {"a meeting needs an existing owner", unknown_owner.c_str(), Outcome::Conflict},
      {"one open capture per meeting",
       "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at) VALUES ('c2', 'm1', 'u1', 'paused', 'T', 'T')",
       Outcome::Conflict},
      {"any number of stopped captures",
       "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) VALUES "
       "('c2', 'm1', 'u1', 'stopped', 'T', 'T', 'T'), ('c3', 'm1', 'u1', 'stopped', 'T', 'T', 'T')",
       Outcome::Accepted},
      {"a stopped capture has its stop instant",
       "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at) VALUES ('c2', 'm2', 'u1', 'stopped', 'T', 'T')",
       Outcome::Conflict},
      {"attendee e-mails collide without regard to case",
       "INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, created_at) VALUES "
       "('a3', 'm1', 'u1', 'Caio 2', 'CAIO@Example.com', 'calendar', 'T')",
       Outcome::Conflict},
      {"attendees without e-mail never collide",
       "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES "
       "('a3', 'm2', 'u1', 'Eva', 'manual', 'T'), ('a4', 'm2', 'u1', 'Fábio', 'manual', 'T')",
       Outcome::Accepted},
      {"user e-mails collide without regard to case",
       "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('u3', 'ANA@example.COM', 'A', 'h', 'T')",
       Outcome::Conflict},
      {"a user's time zone name has at most 64 characters",
       "UPDATE users SET timezone = printf('%.65c', 'x') WHERE id = 'u1'", Outcome::Conflict},
      {"retention is 7 to 3650 days", "UPDATE users SET retention_days = 6 WHERE id = 'u1'", Outcome::Conflict},
      {"a segment is stored once per chunk position",
       "INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
       "text_cipher, created_at) VALUES ('s2', 'm1', 'u1', 'k1', 0, 0, 10, 'A', x'00', 'T')",
       Outcome::Conflict},
      {"a segment cannot end before it starts",
       "INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
       "text_cipher, created_at) VALUES ('s2', 'm1', 'u1', 'k1', 1, 20, 10, 'A', x'00', 'T')",
       Outcome::Conflict},
      {"a generated decision cites a segment", decision_generated.c_str(), Outcome::Conflict},
      {"a generated summary may cite none", summary_generated.c_str(), Outcome::Accepted},
      {"an edited decision may cite none", decision_edited.c_str(), Outcome::Accepted},
      {"a due date is checked only against its pattern", due_pattern.c_str(), Outcome::Accepted},
      {"a due date that is not a date", due_words.c_str(), Outcome::Conflict},
      {"an assignee from another meeting on insert", assignee_elsewhere.c_str(), Outcome::AssigneeRefused},
      {"an assignee from another meeting on update",
       "UPDATE action_items SET assignee_attendee_id = 'a2' WHERE id = 'i1'", Outcome::AssigneeRefused},
      {"an assignee of the same meeting", assignee_here.c_str(), Outcome::Accepted},
      {"unassigning", "UPDATE action_items SET assignee_attendee_id = NULL WHERE id = 'i1'", Outcome::Accepted},
      {"audit history cannot change", "UPDATE audit_events SET detail = 'x'", Outcome::Conflict},
      {"audit history cannot be deleted", "DELETE FROM audit_events", Outcome::Conflict},
      {"a job may name a meeting that no longer exists",
       "INSERT INTO jobs (id, owner_id, meeting_id, kind, idempotency_key, state, run_after, created_at, updated_at) "
       "VALUES ('j1', 'u1', 'gone', 'delete_meeting', 'delete:gone', 'pending', 'T', 'T', 'T')",
       Outcome::Accepted},
      {"a job kind outside the list",
       "INSERT INTO jobs (id, kind, idempotency_key, state, run_after, created_at, updated_at) "
       "VALUES ('j1', 'backup', 'k', 'pending', 'T', 'T', 'T')",
       Outcome::Conflict},
      {"a webhook delivery is recorded once",
       "INSERT INTO provider_events (provider, event_id, received_at) VALUES ('google', 'e', 'T'), ('google', 'e', 'T')",
       Outcome::Conflict},
      {"one device calendar per owner",
       "INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES ('cc2', 'u1', 'device', 'Mac 2', 'T')",
       Outcome::Conflict},
      {"several calendars of the other kinds",
       "INSERT INTO calendar_connections (id, owner_id, kind, label, created_at) VALUES "
       "('cc2', 'u1', 'google', 'A', 'T'), ('cc3', 'u1', 'google', 'B', 'T'), ('cc4', 'u2', 'device', 'Mac', 'T')",
       Outcome::Accepted},
      {"a calendar colour is 0 to 9", "UPDATE calendar_connections SET color = 10", Outcome::Conflict},
  };
  for (const auto& c : cases) {
    // The transaction is what keeps the cases apart: an accepted row such as m3 would otherwise
    // make a later case fail for the wrong reason.
    ASSERT_TRUE(c_.execute_batch("BEGIN"));
    auto r = c_.execute_batch(c.sql);
    // Undone before the result is examined, because a failing ASSERT leaves the test at once. The
    // result already holds its error, so the rollback does not disturb it.
    c_.rollback_if_open();
    switch (c.outcome) {
      case Outcome::Accepted: EXPECT_TRUE(r) << c.why << ": " << (r ? "" : r.error().detail()); break;
      case Outcome::Conflict:
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().kind(), ErrorKind::Conflict) << c.why << ": " << r.error().detail();
        break;
      case Outcome::AssigneeRefused:
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.why;
        // The exact text is checked because display() is what the user gets to read, whereas
        // detail() is used here only for diagnosis.
        EXPECT_EQ(r.error().display(), "O responsável precisa ser alguém da reunião.") << c.why;
        break;
    }
  }
}

TEST_F(Schema, DeletingAnAttendeeUnassignsTheirItems) {
  ASSERT_TRUE(c_.execute("DELETE FROM attendees WHERE id = 'a1'"));
  // One row found means two things at once: the item outlived its attendee, and its assignee was
  // cleared.
  EXPECT_EQ(count(c_, "SELECT count(*) FROM action_items WHERE id = 'i1' AND assignee_attendee_id IS NULL"), 1);
}

TEST_F(Schema, DeletingAMeetingOrUserCascadesButAuditHistoryStays) {
  ASSERT_TRUE(c_.execute("DELETE FROM meetings WHERE id = 'm1'"));
  // Each string completes the FROM clause. Attendees need the condition because a2 of meeting m2
  // rightly remains; the other tables held rows of m1 alone and must now be empty.
  for (const char* table : {"attendees WHERE meeting_id = 'm1'", "captures", "audio_chunks", "transcript_segments",
                            "notes", "action_items"})
    EXPECT_EQ(count(c_, std::string("SELECT count(*) FROM ") + table), 0) << table;
  // With m1 already gone, this tests the next level: the user takes along m2 and the calendar
  // connection.
  ASSERT_TRUE(c_.execute("DELETE FROM users WHERE id = 'u1'"));
  EXPECT_EQ(count(c_, "SELECT count(*) FROM meetings"), 0);
  EXPECT_EQ(count(c_, "SELECT count(*) FROM calendar_connections"), 0);
  // The audit row still names the deleted user, so owner_id there is a record and not a reference
  // that cascades or is cleared.
  EXPECT_EQ(count(c_, "SELECT count(*) FROM audit_events WHERE owner_id = 'u1'"), 1);
}

TEST_F(Schema, SearchIgnoresCaseAndDiacritics) {
  // The stored text mixes lower and upper case, with accents in both, so that the searches below
  // have to fold the text as well as the query: `acoes` must find AÇÕES, and ORÇAMENTO must find
  // orçamento.
  ASSERT_TRUE(c_.execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
                         {"m1", "u1", "Reunião de orçamento", "Decisões sobre AÇÕES"}));
  for (const char* q : {"orcamento", "ORÇAMENTO", "acoes", "decisoes"})
    EXPECT_EQ(count(c_, std::string("SELECT count(*) FROM note_search WHERE note_search MATCH '") + q + "'"), 1) << q;
  // The row does contain m1 as its meeting_id. Were that column searchable, a user's words could
  // match identifiers.
  EXPECT_EQ(count(c_, "SELECT count(*) FROM note_search WHERE note_search MATCH 'm1'"), 0) << "ids are not indexed";
}

// ---- backup and restore ----

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The live file has a directory of its own, which open creates, so that its -wal and -shm do
    // not mix with the copies the tests put elsewhere.
    live_path_ = dir_.path() / "data" / "tallyroom.sqlite";
    c_ = open_at(live_path_);
    ASSERT_EQ(db::migrate(c_, kNow), kAll);
    add_user("u1");
  }

  void add_user(const std::string& id) {
    ASSERT_TRUE(c_.execute(
        "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?1 || '@example.com', ?1, 'h', 'T')",
        {id}));
  }

  std::string users() {
    // The inner query sorts first so that the list can be compared as text, for example "u1,u2"
    // whatever the order of insertion.
    auto r = c_.query_one("SELECT group_concat(id, ',') FROM (SELECT id FROM users ORDER BY id)");
    EXPECT_TRUE(r);
    return r ? r->text(0) : "";
  }

  TempDir dir_;
  fs::path live_path_;
  db::Connection c_;
};

TEST_F(Backups, RestoreReturnsTheDatabaseToTheCopy) {
  // None of these directories exists yet; backup has to create them.
  const auto copy = dir_.path() / "not" / "yet" / "copy.sqlite";
  ASSERT_TRUE(db::backup(c_, copy));
  EXPECT_EQ(mode_of(copy), 0600u);
  // The live database is now made to differ from the copy in three ways: a row added, a row
  // removed, and the schema one version lower. A restore that brought back only rows would be
  // caught by the version check below.
  add_user("u2");
  ASSERT_TRUE(c_.execute("DELETE FROM users WHERE id = 'u1'"));
  ASSERT_TRUE(db::rollback(c_));
  EXPECT_EQ(users(), "u2");

  auto r = db::restore(c_, copy);
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(users(), "u1");
  EXPECT_EQ(count(c_, "SELECT max(version) FROM schema_migrations"), 5);
  // The copy brought its own record of migrations with it, so a migrate after the restore finds
  // nothing to do.
  EXPECT_EQ(db::migrate(c_, kNow), kNone);
  EXPECT_EQ(mode_of(live_path_), 0600u) << "the live file stays in place";
  // SQLite answers a single row reading 'ok' for a sound database and otherwise rows describing
  // the problems, so a count of 1 means it passed.
  EXPECT_EQ(count(c_, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);

  // A second connection to the live file sees the restored data too.
  auto other = open_at(live_path_);
  EXPECT_EQ(count(other, "SELECT count(*) FROM users"), 1);
}

TEST_F(Backups, BackupReplacesAnExistingCopyAndMakesItPrivate) {
  const auto copy = dir_.path() / "copy.sqlite";
  ASSERT_TRUE(db::backup(c_, copy));
  add_user("u2");
  ::chmod(copy.c_str(), 0644);
  // The existing copy has one user and is readable by others at this point. Afterwards it must
  // hold both users and be private again, so neither its old content nor its old mode may carry
  // over.
  ASSERT_TRUE(db::backup(c_, copy));
  EXPECT_EQ(mode_of(copy), 0600u);
  auto reader = db::open_read_only(copy);
  ASSERT_TRUE(reader);
  EXPECT_EQ(count(*reader, "SELECT count(*) FROM users"), 2);
}

TEST_F(Backups, BackupRefusesTheLiveFileAndItsCompanions) {
  // The -wal and -shm files are as much a part of the running database as the main file: SQLite
  // keeps recent changes in the first and coordinates its connections through the second.
  for (const std::string& target : {live_path_.string(), live_path_.string() + "-wal", live_path_.string() + "-shm"}) {
    auto r = db::backup(c_, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error().display(), "O backup não pode ser gravado sobre o próprio banco em uso.");
  }
  // Through another spelling of the same path, too.
  auto r = db::backup(c_, dir_.path() / "data" / "." / "tallyroom.sqlite");
  ASSERT_FALSE(r);
  // A refusal has to come before anything is written, so the rows and the structure of the live
  // database are checked after all four attempts.
  EXPECT_EQ(users(), "u1");
  EXPECT_EQ(count(c_, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

TEST_F(Backups, BackupIntoANonDatabaseFileFailsAndLeavesIt) {
  const auto target = dir_.path() / "notes.txt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // backup runs. It is longer than SQLite's 100-byte header, so the file is refused for its
  // content and not for being too short.
  std::ofstream(target) << "not a database, and longer than a header would need to be. " << std::string(200, 'x');
  auto r = db::backup(c_, target);
  ASSERT_FALSE(r);
  // Internal, not Invalid as for the live file: here the failure comes from the attempt itself and
  // not from a rule about the target.
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(Backups, RestoreRefusesWhatIsNotASoundTallyroomDatabase) {
  // A copy whose last page is damaged.
  const auto damaged = dir_.path() / "damaged.sqlite";
  // The extra users make the copy several pages longer, so that the damage lands far from the
  // header at the start of the file.
  for (int i = 0; i < 200; ++i) add_user("bulk" + std::to_string(i));
  ASSERT_TRUE(db::backup(c_, damaged));
  {
    const auto size = fs::file_size(damaged);
    // Opened for reading as well as writing, because writing alone would truncate the file.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // With pages of 4096 bytes this starts 100 bytes into the last one, and 3000 bytes end before
    // the page does. In a file of 40960 bytes, 36964 to 39963 are overwritten. Size and header
    // stay right, so the file still opens as a database and only the integrity check can tell.
    f.seekp(static_cast<std::streamoff>(size - 4096 + 100));
    const std::string junk(3000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto empty = dir_.path() / "empty.sqlite";
  // SQLite takes a file of zero bytes for a valid empty database, so this needs a case and a
  // message of its own.
  std::ofstream(empty).close();
  const auto text = dir_.path() / "text.sqlite";
  std::ofstream(text) << "hello, this is not a database at all\n" << std::string(600, '-');
  const auto foreign = dir_.path() / "foreign.sqlite";
  {
    // A sound SQLite file that even has a table called users: neither the format nor one familiar
    // name is enough to be accepted. The inner block closes it before the restore reads it.
    auto f = open_at(foreign);
    ASSERT_TRUE(f.execute_batch("CREATE TABLE users (id TEXT);"));
  }
  const auto directory = dir_.path() / "a-directory";
  fs::create_directory(directory);

  struct Case {
    const char* why;
    fs::path source;
    const char* message;
  };
  // All refusals are of the kind Invalid, so the message is what tells them apart. Three quite
  // different sources share one text, while a damaged copy of the right database gets another.
  const Case cases[] = {
      {"missing path", dir_.path() / "missing.sqlite", "O arquivo de backup não existe."},
      {"empty file", empty, "O arquivo de backup está vazio."},
      {"not a database", text, "O arquivo não é um backup do Tallyroom."},
      {"a directory", directory, "O arquivo não é um backup do Tallyroom."},
      {"a database of something else", foreign, "O arquivo não é um backup do Tallyroom."},
      {"a damaged copy", damaged, "O backup não passou na verificação de integridade."},
      {"the live database itself", live_path_, "O backup não pode ser o próprio banco em uso."},
  };
  const std::string before = users();
  for (const auto& c : cases) {
    auto r = db::restore(c_, c.source);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.why << ": " << r.error().detail();
    EXPECT_EQ(r.error().display(), c.message) << c.why;
    // Checked after each case and not once at the end, so that a refusal which had already touched
    // the live data is traced to its source.
    EXPECT_EQ(users(), before) << c.why;
  }
  // Opening a path with SQLite's default flags creates the file, which would turn a mistyped name
  // into an empty database.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.sqlite")) << "a missing source is never created";
  // Still zero bytes: the refused restore did not write a database header into it either.
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(count(c_, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator promises no particular order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A backup killed while it wrote leaves its temporary file, and SQLite's files beside it, next to
// the name it was given. The next backup to that directory removes them, and only them: names
// that merely look alike stay.
TEST_F(Backups, ABackupRemovesWhatItsKilledRunsLeftBesideIt) {
  const fs::path dir = dir_.path() / "copias";
  fs::create_directories(dir);
  // The pattern that gets removed is `.partial-` and 32 lowercase hexadecimal digits, alone or
  // followed by exactly -journal, -wal or -shm. The names that stay each miss it by one thing:
  // capitals, 31 digits, 33 digits, another suffix, something after the suffix, or a character in
  // front.
  const std::string own = ".partial-0123456789abcdef0123456789abcdef";
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {own, false},
      {own + "-journal", false},
      {own + "-wal", false},
      {own + "-shm", false},
      {".partial-fedcba9876543210fedcba9876543210", false},
      {".partial-0123456789ABCDEF0123456789ABCDEF", true},
      {".partial-0123456789abcdef0123456789abcde", true},
      {own + "0", true},
      {own + ".txt", true},
      {own + "-journal.old", true},
      {".partial-notas", true},
      {"x" + own, true},
      {"notas.txt", true},
  };
  // The content is the same in each file, so only the name can decide what is removed.
  for (const auto& c : cases) std::ofstream(dir / c.name) << "half a copy";

  ASSERT_TRUE(db::backup(c_, dir / "copy.sqlite"));
  // Nothing but the finished copy is added to the names that stay, so the temporary file of this
  // very backup must be gone too.
  std::vector<std::string> expected{"copy.sqlite"};
  for (const auto& c : cases)
    if (c.stays) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
}

// Reading a copy leaves nothing beside it: neither a copy of this program, nor the file of a live
// database copied as it stood (its header marks it for a WAL), nor one copied with its -wal file,
// whose rows the restore takes and whose -wal stays as it was.
TEST_F(Backups, RestoreLeavesNothingBesideTheCopy) {
  const fs::path copies = dir_.path() / "copias";
  fs::create_directories(copies);
  ASSERT_TRUE(db::backup(c_, copies / "backup.sqlite"));
  // Moves everything from the -wal into the main file, so that the copy made next is complete by
  // itself although its header still announces WAL mode.
  ASSERT_TRUE(c_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  fs::copy_file(live_path_, copies / "file.sqlite");
  // Without this, SQLite might move u2 into the main file on its own. The row has to stay in the
  // -wal, so that with-wal.sqlite lacks it when read without its companion.
  ASSERT_TRUE(c_.execute_batch("PRAGMA wal_autocheckpoint = 0"));
  add_user("u2");
  const fs::path wal = live_path_.string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  fs::copy_file(live_path_, copies / "with-wal.sqlite");
  fs::copy_file(wal, copies / "with-wal.sqlite-wal");
  // The bytes are kept as well as the names, because SQLite may write a -wal back into its
  // database when the last connection closes; a changed file would not show in the list of names.
  const std::string wal_bytes = testsupport::read_file(copies / "with-wal.sqlite-wal");
  const std::vector<std::string> before = names_in(copies);

  const struct {
    const char* name;
    // The order helps the last case: the two restores before it leave the live database with u1
    // only, so the u2 found after the third can only have come from the copied -wal.
    const char* users;
  } cases[] = {{"backup.sqlite", "u1"}, {"file.sqlite", "u1"}, {"with-wal.sqlite", "u1,u2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db::restore(c_, copies / c.name);
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(users(), c.users);
    EXPECT_EQ(names_in(copies), before);
  }
  EXPECT_EQ(testsupport::read_file(copies / "with-wal.sqlite-wal"), wal_bytes);
}

TEST_F(Backups, RestoreGivesUpWhenTheDatabaseStaysBusy) {
  const auto copy = dir_.path() / "copy.sqlite";
  ASSERT_TRUE(db::backup(c_, copy));
  add_user("u2");
  auto writer = open_at(live_path_);
  // IMMEDIATE takes the write lock at once instead of at the first write, so the restore meets a
  // writer from its very first step.
  ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE"));
  // SQLite's own waiting is switched off on this connection, so a busy database is reported
  // immediately and the time measured below is what the restore itself spends before giving up.
  sqlite3_busy_timeout(c_.raw(), 0);

  const auto start = std::chrono::steady_clock::now();
  auto r = db::restore(c_, copy);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // The writer never lets go during the call, so a restore that waited for it without a limit
  // would hang here.
  EXPECT_LT(took, testsupport::kWaitLimit) << "it gave up instead of waiting for the writer";
  ASSERT_TRUE(writer.execute_batch("ROLLBACK"));
  // u2 was added after the copy was made; finding it shows that the abandoned restore left the
  // live rows as they were.
  EXPECT_EQ(users(), "u1,u2");
}

}  // namespace
