// The demo seed: the command on a fresh data directory, the data it leaves, and a server started
// on that data with each demo account.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "domain/time.hpp"
#include "runtime/context.hpp"
#include "search/search.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "top/boot.hpp"
#include "top/seed.hpp"

namespace {

using testsupport::run_tallyroom;
using Env = std::map<std::string, std::string>;

// Twelve characters, twenty-four bytes: counted in characters it is long enough.
const std::string kPassword = "ãéíõúçãéíõúç";

using testsupport::has;

// kReady is a format string read at run time, so fmt::runtime is needed to pass it without the
// compile-time check. The three e-mails fill it in account order, and both the in-process run and
// the command's output are compared with the result.
std::string ready_line() {
  return fmt::format(fmt::runtime(seed::kReady), seed::kFirst.email, seed::kSecond.email, seed::kThird.email);
}

// The plain lines of standard output; the JSON log lines are left out.
std::vector<std::string> plain_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // The emptiness check has to come before front(), which must not be called on an empty string.
  // Blank lines are dropped too, so a run that printed only log lines yields an empty vector.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '{') lines.push_back(line);
  return lines;
}

// Sets the data directory and the password and nothing else, so a run with this environment alone
// takes its providers from the defaults.
Env seed_env(const std::filesystem::path& data, const std::string& password) {
  return {{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_SEED_PASSWORD", password}};
}

// The rows of every table that the seed writes to, as one comparable text.
std::string row_counts(const std::filesystem::path& database) {
  // Two texts are equal only when every listed table has the same number of rows. A row updated in
  // place, or one deleted and another added, leaves the text unchanged, so this shows that nothing
  // was added rather than that nothing was touched.
  testsupport::ServerDb db(database);
  std::string out;
  // The names are formatted into the statement because SQL cannot bind a table name as a
  // parameter. They are literals of this list; a table the seed starts to write to has to be added
  // here to be counted.
  for (const char* table : {"users", "templates", "folders", "meetings", "notes", "attendees", "captures",
                            "audio_chunks", "transcript_segments", "jobs", "audit_events", "auth_sessions",
                            "note_search", "note_sections", "action_items", "calendar_connections"})
    out += fmt::format("{}={} ", table, db.row(fmt::format("SELECT count(*) FROM {}", table)).i64(0));
  return out;
}

// ---- the password, before anything is opened ----

TEST(SeedPassword, CountsCharactersNotBytes) {
  struct Case {
    std::string password;
    bool accepted;
  };
  // The cases sit on both sides of the limit of 12, in ASCII and in two-byte letters. The
  // 11-letter accented case is the one that separates the two ways of counting: its 22 bytes would
  // pass a byte count.
  const Case cases[] = {
      {"", false},
      {"abcdefghijk", false},      // 11
      {"ãéíõúçãéíõú", false},      // 11 characters, 22 bytes
      {"abcdefghijkl", true},      // 12
      {"ãéíõúçãéíõúç", true},      // 12 characters, 24 bytes
      {"  abcdefghij", true},      // spaces count: the password is not trimmed
      {"abcdefghijk\xff", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto r = seed::check_password(c.password);
    EXPECT_EQ(r.has_value(), c.accepted) << c.password;
    // The message is compared only for refused passwords. Too short, empty and invalid UTF-8 all
    // give the same text, so the user reads one rule whatever the cause.
    if (!r) {
      EXPECT_EQ(r.error().display(), "Defina TALLYROOM_SEED_PASSWORD com pelo menos 12 caracteres.");
    }
  }
}

TEST(SeedCommand, AShortPasswordStopsBeforeTheDatabaseIsCreated) {
  for (const char* password : {"", "ãéíõúçãéíõú"}) {
    testsupport::TempDir dir;
    // The data directory is a child that does not exist yet. TempDir makes only its parent, so
    // finding the child afterwards would mean the command had created something before it checked
    // the password.
    Env env{{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()}};
    // For the empty case the variable is left out altogether, so the loop covers an unset password
    // as well as one of 11 characters.
    if (*password) env["TALLYROOM_SEED_PASSWORD"] = password;
    auto r = run_tallyroom({"seed"}, env);
    EXPECT_EQ(r.status, 1) << password;
    EXPECT_EQ(r.err, "tallyroom: Defina TALLYROOM_SEED_PASSWORD com pelo menos 12 caracteres.\n") << password;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << password;
  }
}

TEST(SeedCommand, TheOfflineConfigurationKeepsEverythingElse) {
  // Every field that the offline copy must replace starts with a value other than the expected
  // one; otherwise the checks could pass without any replacement. The public address and the chunk
  // length stand for the settings that must come through unchanged.
  core::Config c;
  c.speech_provider = "openai";
  c.llm_provider = "openai";
  c.calendar_provider = "bridge";
  c.s3 = providers::storage::S3Settings{"http://127.0.0.1:9", "b", "auto", "id", "secret"};
  c.public_url = "https://notas.example";
  c.chunk_seconds = 7;
  core::Config offline = seed::offline(c);
  EXPECT_EQ(offline.speech_provider, "fake");
  EXPECT_EQ(offline.llm_provider, "fake");
  EXPECT_EQ(offline.calendar_provider, "fake");
  EXPECT_FALSE(offline.s3.has_value());
  EXPECT_EQ(offline.public_url, "https://notas.example");
  EXPECT_EQ(offline.chunk_seconds, 7u);
}

// A run that fails midway keeps what it made; the next run finds the first account and stops.
TEST(SeedCommand, AFailedRunIsNotUndoneAndTheNextChangesNothing) {
  testsupport::TempDir dir;
  const auto data = dir.path() / "data";
  // The schema has to exist before the test can plant a row in it, hence a migrate run ahead of
  // the first seed.
  ASSERT_EQ(run_tallyroom({"migrate"}, {{"TALLYROOM_DATA_DIR", data.string()}}).status, 0);
  {
    testsupport::ServerDb db(data / "tallyroom.sqlite");
    // Taking the second account's e-mail lets the seed create its first account and then fail on
    // the next one. That places the failure in the middle of the run rather than at its start.
    db.run(
        "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
        "VALUES ('taken', ?1, 'Outra pessoa', 'h', 'UTC', '2025-01-01T00:00:00.000Z')",
        {std::string(seed::kSecond.email)});
  }
  auto failed = run_tallyroom({"seed"}, seed_env(data, kPassword));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "tallyroom: Já existe uma conta com esse e-mail. Entre com ela.\n");
  // The ready line must not appear after a failure, since it would announce accounts that were
  // never completed.
  EXPECT_TRUE(plain_lines(failed.out).empty()) << failed.out;
  {
    testsupport::ServerDb db(data / "tallyroom.sqlite");
    EXPECT_EQ(db.row("SELECT count(*) FROM users WHERE email = ?1", {std::string(seed::kFirst.email)}).i64(0), 1);
    // The two users are the planted row and the first seeded account. A rollback would leave one.
    EXPECT_EQ(db.row("SELECT count(*) FROM users").i64(0), 2);
  }
  const std::string before = row_counts(data / "tallyroom.sqlite");
  auto again = run_tallyroom({"seed"}, seed_env(data, kPassword));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(plain_lines(again.out), std::vector<std::string>{std::string(seed::kAlreadyDone)});
  EXPECT_EQ(row_counts(data / "tallyroom.sqlite"), before);
}

TEST(SeedCommand, APasswordPastTheSignUpLimitFailsWithItsRule) {
  testsupport::TempDir dir;
  // 201 characters satisfy the minimum of 12, so the refusal here is a different rule with its own
  // message: the upper limit of 200.
  auto r = run_tallyroom({"seed"}, seed_env(dir.path() / "data", std::string(201, 'a')));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tallyroom: A senha passa de 200 caracteres.\n");
}

// Without a calendar that has an upcoming timed event the import is left out and the rest is made.
TEST(SeedRun, WithoutTheDemoCalendarTheImportIsSkipped) {
  testsupport::AppFixture f;
  // Turning the demo calendar off in the application's parts leaves the import with no event to
  // take. The run still has to succeed and return the same ready line.
  f.t.remake([](app::AppParts& parts) { parts.calendar.demo = false; });
  auto line = seed::run(f.app(), kPassword);
  ASSERT_TRUE(line.has_value()) << line.error().log_text();
  EXPECT_EQ(*line, ready_line());
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE source = 'calendar'"), 0);
  // The five are the first account's four recorded meetings and the second account's private note.
  // With the demo calendar the imported draft would be the sixth.
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings"), 5);
  EXPECT_EQ(f.count("SELECT count(*) FROM auth_sessions WHERE csrf = 'seed'"), 0);
}

// ---- one seeded data directory shared by the checks below ----

class Seeded : public ::testing::Test {
 protected:
  // googletest calls this once per suite, not once per test. SeededServer inherits it and is a
  // suite of its own, so the command runs again for it in a new directory, using the same static
  // members after the first suite has released them. Tests within a suite share the data and must
  // not change what another one checks.
  static void SetUpTestSuite() {
    // The directory must be set before anything calls data(), which dereferences it; the next
    // statement already does.
    dir_ = std::make_unique<testsupport::TempDir>();
    // Real providers and an S3 store that no one answers: the seed must use neither.
    Env env = seed_env(data(), kPassword);
    // The import still has to work although the calendar provider is "none" here, because the seed
    // replaces the provider with the fake one. insert() keeps keys that are already present, so it
    // cannot override the directory or the password set above.
    env.insert({{"TALLYROOM_SPEECH_PROVIDER", "openai"},
                {"TALLYROOM_LLM_PROVIDER", "openai"},
                {"TALLYROOM_OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}", testsupport::unused_loopback_port())},
                {"TALLYROOM_CALENDAR_PROVIDER", "none"},
                {"TALLYROOM_S3_ENDPOINT", fmt::format("http://127.0.0.1:{}", testsupport::unused_loopback_port())},
                {"TALLYROOM_S3_BUCKET", "tallyroom-audio"},
                {"TALLYROOM_S3_ACCESS_KEY_ID", "id"},
                {"TALLYROOM_S3_SECRET_ACCESS_KEY", "secret"}});
    first_run_ = new testsupport::RunResult(run_tallyroom({"seed"}, env));
  }
  static void TearDownTestSuite() {
    // The result is owned through a raw pointer and freed by hand. Setting it to null leaves the
    // member as it began for the next suite that uses this fixture.
    delete first_run_;
    first_run_ = nullptr;
    dir_.reset();
  }

  // Valid only between the suite's set-up and tear-down, as the directory is null outside them.
  static std::filesystem::path data() { return dir_->path() / "data"; }
  static std::filesystem::path database() { return data() / "tallyroom.sqlite"; }
  static const testsupport::RunResult& first_run() { return *first_run_; }

  // A fatal failure in SetUp keeps the test body from running. When the seed itself failed, each
  // test therefore reports the command's output instead of a string of misleading missing rows.
  void SetUp() override { ASSERT_EQ(first_run().status, 0) << first_run().err << first_run().out; }

  std::string user_id(std::string_view email) {
    testsupport::ServerDb db(database());
    return db.row("SELECT id FROM users WHERE email = ?1", {std::string(email)}).text(0);
  }

  // Looks the meeting up by title alone, without its owner, so it relies on the seeded titles
  // being distinct.
  std::string meeting_id(std::string_view title) {
    testsupport::ServerDb db(database());
    return db.row("SELECT id FROM meetings WHERE title = ?1", {std::string(title)}).text(0);
  }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static testsupport::RunResult* first_run_;
};

// Static members that are not inline need one definition outside the class. Both start as null and
// are filled by the suite's set-up.
std::unique_ptr<testsupport::TempDir> Seeded::dir_;
testsupport::RunResult* Seeded::first_run_ = nullptr;

TEST_F(Seeded, PrintsTheReadyLineAndASecondRunAddsNothing) {
  EXPECT_EQ(plain_lines(first_run().out), std::vector<std::string>{ready_line()});
  const std::string before = row_counts(database());
  // The second run gets the plain environment, without the provider and store settings of the
  // first. It must stop at the existing account either way, and exit with 0.
  auto again = run_tallyroom({"seed"}, seed_env(data(), kPassword));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(plain_lines(again.out), std::vector<std::string>{std::string(seed::kAlreadyDone)});
  EXPECT_EQ(row_counts(database()), before);
}

TEST_F(Seeded, TheFirstAccountsMeetingsEndInEveryStatus) {
  struct Expected {
    std::string title;
    std::string status;
    std::string folder;  // "" for none
    bool archived;
    std::int64_t chunks;
  };
  // One meeting for each outcome: published, waiting for review, failed, and published then
  // archived. The chunk counts differ as well, so a meeting that received another's recording
  // would show.
  const Expected expected[] = {
      {"Atualização com investidores — setembro", "published", "Investidores", false, 3},
      {"Sincronização semanal de produto", "review", "", false, 2},
      {"Entrevista de cliente — Padaria Estrela", "failed", "", false, 3},
      {"Kickoff com a agência", "published", "Notas", true, 1},
  };
  testsupport::ServerDb db(database());
  const std::string owner = user_id(seed::kFirst.email);
  for (const Expected& e : expected) {
    // The LEFT JOIN keeps meetings that have no folder, and coalesce turns their missing name into
    // the "" used in the table. An inner join would return nothing for the two meetings outside a
    // folder.
    auto row = db.row(
        "SELECT m.status, coalesce(f.name, ''), m.archived_at IS NOT NULL, m.source, m.agenda, "
        "(SELECT count(*) FROM audio_chunks c WHERE c.meeting_id = m.id), m.owner_id "
        "FROM meetings m LEFT JOIN folders f ON f.id = m.folder_id WHERE m.title = ?1",
        {e.title});
    // The checks below read columns 0 to 6, so the test stops here when the title matched no
    // complete row.
    ASSERT_EQ(row.size(), 7u) << e.title;
    EXPECT_EQ(row.text(0), e.status) << e.title;
    EXPECT_EQ(row.text(1), e.folder) << e.title;
    EXPECT_EQ(row.i64(2) == 1, e.archived) << e.title;
    EXPECT_EQ(row.text(3), "manual") << e.title;
    EXPECT_EQ(row.text(4), "Preço do piloto\nData do beta\nPlano anual") << e.title;
    EXPECT_EQ(row.i64(5), e.chunks) << e.title;
    EXPECT_EQ(row.text(6), owner) << e.title;
  }
  // The folder "Investidores" was made by the publish; "Notas" is the one default folder.
  EXPECT_EQ(db.row("SELECT count(*) FROM folders WHERE owner_id = ?1", {owner}).i64(0), 2);
}

TEST_F(Seeded, MeetingsWentThroughTheServicesOfThePages) {
  testsupport::ServerDb db(database());
  const std::string id = meeting_id("Atualização com investidores — setembro");
  std::vector<std::string> actions;
  {
    // A step that fails ends the loop just as the last row does. The list is then short, and the
    // search for each expected action reports what is missing.
    auto stmt = db.c.prepare("SELECT action FROM audit_events WHERE meeting_id = ?1 ORDER BY rowid");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind({id}).has_value());
    while (stmt->step().value_or(false)) actions.push_back(stmt->row().text(0));
  }
  // Only the presence of each action is checked. Their order and number, and other actions in
  // between, are left open.
  for (const char* action :
       {"meeting.created", "consent.attendee_confirmed", "capture.started", "capture.stopped", "note.published"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;

  // Chunks: the demo content at 15-second offsets, as WebM, every one sealed into the store.
  for (std::int64_t seq = 0; seq < 3; ++seq) {
    auto chunk = db.row(
        "SELECT offset_ms, content_type, byte_len, sha256 FROM audio_chunks WHERE meeting_id = ?1 "
        "AND seq = ?2",
        {id, seq});
    ASSERT_EQ(chunk.size(), 4u) << seq;
    EXPECT_EQ(chunk.i64(0), seq * 15000);
    EXPECT_EQ(chunk.text(1), "audio/webm");
    const std::string content = fmt::format("seed-audio-{}", seq);
    // The stored length and hash describe the content before sealing. For the first chunk that is
    // "seed-audio-0", 12 bytes, whatever size the sealed object has.
    EXPECT_EQ(chunk.i64(2), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(chunk.text(3), crypto::sha256_hex(content));
  }
  // Every attendee's consent was confirmed before the recording; the meeting holds its stamp.
  EXPECT_EQ(
      db.row("SELECT count(*) FROM attendees WHERE meeting_id = ?1 AND consent_confirmed_at IS NULL", {id}).i64(0), 0);
  EXPECT_EQ(db.row("SELECT consent_confirmed_at IS NOT NULL FROM meetings WHERE id = ?1", {id}).i64(0), 1);
  EXPECT_EQ(db.row("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}).i64(0), 1);
}

TEST_F(Seeded, TheInterviewFailsAfterItsSecondChunk) {
  testsupport::ServerDb db(database());
  const std::string id = meeting_id("Entrevista de cliente — Padaria Estrela");
  // The first chunk got the scripted transcript of two speakers, the second the refusal.
  auto segments = db.row(
      "SELECT count(*), group_concat(speaker_label, '|') FROM (SELECT s.speaker_label FROM transcript_segments s "
      "JOIN audio_chunks c ON c.id = s.chunk_id WHERE s.meeting_id = ?1 AND c.seq = 0 ORDER BY s.idx)",
      {id});
  EXPECT_EQ(segments.i64(0), 2);
  EXPECT_EQ(segments.text(1), "Falante 1|Falante 2");
  // The whole meeting has the same two segments as chunk 0 alone. So neither the refused second
  // chunk nor the third one left any text, and the transcript made before the failure was kept.
  EXPECT_EQ(db.row("SELECT count(*) FROM transcript_segments WHERE meeting_id = ?1", {id}).i64(0), 2);
  EXPECT_EQ(db.row("SELECT state FROM jobs WHERE kind = 'transcribe' AND meeting_id = ?1", {id}).text(0), "failed");
  EXPECT_TRUE(has(db.row("SELECT status_detail FROM meetings WHERE id = ?1", {id}).text(0), "HTTP 400"));
}

TEST_F(Seeded, ADraftIsImportedFromTheDemoCalendar) {
  testsupport::ServerDb db(database());
  // The counts are subqueries rather than joins, because joining attendees with audit events would
  // multiply the rows of one by those of the other.
  auto imported = db.row(
      "SELECT m.id, m.status, m.calendar_provider, m.owner_id, (SELECT count(*) FROM attendees a WHERE a.meeting_id = "
      "m.id), (SELECT count(*) FROM attendees a WHERE a.meeting_id = m.id AND a.consent_confirmed_at IS NOT NULL), "
      "(SELECT count(*) FROM audit_events e WHERE e.meeting_id = m.id AND e.action = 'meeting.imported') "
      "FROM meetings m WHERE m.source = 'calendar'");
  ASSERT_EQ(imported.size(), 7u);
  EXPECT_EQ(imported.text(1), "draft");
  EXPECT_EQ(imported.text(2), "fake");
  EXPECT_EQ(imported.text(3), user_id(seed::kFirst.email));
  // Only "more than none" is required, as the number of attendees belongs to the demo event. It
  // also gives the next check something to count: zero consents would mean little with zero
  // attendees.
  EXPECT_GT(imported.i64(4), 0);
  EXPECT_EQ(imported.i64(5), 0) << "imported attendees have not consented";
  EXPECT_EQ(imported.i64(6), 1);
  EXPECT_EQ(db.row("SELECT count(*) FROM meetings WHERE source = 'calendar'").i64(0), 1);
}

TEST_F(Seeded, TheSecondAccountAttendsTwoMeetingsAndOwnsThePrivateNote) {
  testsupport::ServerDb db(database());
  // DISTINCT counts meetings, not attendee rows, so being listed twice in one meeting would not
  // pass for two. Name and e-mail must both match the second account.
  auto attended = db.row(
      "SELECT count(DISTINCT a.meeting_id) FROM attendees a JOIN meetings m ON m.id = a.meeting_id "
      "WHERE a.email = ?1 AND a.name = ?2 AND m.owner_id = ?3",
      {std::string(seed::kSecond.email), std::string(seed::kSecond.name), user_id(seed::kFirst.email)});
  EXPECT_EQ(attended.i64(0), 2);

  auto note = db.row(
      "SELECT m.owner_id, m.status, m.agenda, m.starts_at IS NULL, m.template_id IS NULL, m.folder_id IS NULL, "
      "n.rough_notes, n.revision, length(m.title) FROM meetings m JOIN notes n ON n.meeting_id = m.id "
      "WHERE m.owner_id = ?1",
      {user_id(seed::kSecond.email)});
  ASSERT_EQ(note.size(), 9u);
  EXPECT_EQ(note.text(1), "draft");
  EXPECT_EQ(note.text(2), "Runway");
  // Each IS NULL gives 1 or 0, so a sum of 3 means that start, template and folder are all unset.
  EXPECT_EQ(note.i64(3) + note.i64(4) + note.i64(5), 3);
  EXPECT_EQ(note.text(6), "Runway de 14 meses. Não compartilhar.");
  EXPECT_EQ(note.i64(7), 1);
  // SQLite's length() counts characters for text, not bytes, so accented letters in the title
  // count once each.
  EXPECT_EQ(note.i64(8), 33);
  EXPECT_EQ(db.row("SELECT count(*) FROM meetings WHERE owner_id = ?1", {user_id(seed::kSecond.email)}).i64(0), 1);
}

TEST_F(Seeded, TheThirdAccountHasOnlyTheDefaults) {
  testsupport::ServerDb db(database());
  const std::string id = user_id(seed::kThird.email);
  // The templates are sorted in an inner query so that group_concat joins them in a known order.
  // The folders need no sorting, as one name is expected.
  auto row = db.row(
      "SELECT (SELECT group_concat(name, '|') FROM (SELECT name FROM templates WHERE owner_id = ?1 ORDER BY name)), "
      "(SELECT group_concat(name, '|') FROM folders WHERE owner_id = ?1), "
      "(SELECT count(*) FROM meetings WHERE owner_id = ?1), (SELECT timezone FROM users WHERE id = ?1)",
      {id});
  EXPECT_EQ(row.text(0), "Atualização com investidores|Entrevista de cliente|Reunião geral");
  EXPECT_EQ(row.text(1), "Notas");
  EXPECT_EQ(row.i64(2), 0);
  EXPECT_EQ(row.text(3), "America/Sao_Paulo");
}

TEST_F(Seeded, OnlyTheExpiredSessionRemains) {
  testsupport::ServerDb db(database());
  EXPECT_EQ(db.row("SELECT count(*) FROM auth_sessions WHERE csrf = 'seed'").i64(0), 0);
  // The table holds the SHA-256 of a token, not the token itself, so the row is found by hashing
  // the known one.
  auto expired = db.row("SELECT user_id, csrf, created_at, expires_at FROM auth_sessions WHERE token_hash = ?1",
                        {crypto::sha256_hex(seed::kExpiredToken)});
  ASSERT_EQ(expired.size(), 4u);
  EXPECT_EQ(expired.text(0), user_id(seed::kFirst.email));
  EXPECT_EQ(expired.text(1), "expired");
  auto created = domain::time::parse_rfc3339(expired.text(2));
  auto expires = domain::time::parse_rfc3339(expired.text(3));
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(*expires - *created, std::chrono::hours(24));
  // The session must have ended at least 23 hours ago. A session that expired exactly one day
  // before the seed passes with an hour to spare, so small differences between the clocks of the
  // two steps do not matter.
  EXPECT_LT(*expires, std::chrono::system_clock::now() - std::chrono::hours(23));
  // Together with the check on 'seed' above, this shows that the sessions the seed used for its
  // own work were removed and that no others were left.
  EXPECT_EQ(db.row("SELECT count(*) FROM auth_sessions").i64(0), 1);
  EXPECT_EQ(seed::kExpiredToken.size(), 20u);
}

// The S3 settings of the environment were dropped: what audio is still kept sits in the local
// store (the transcribed chunks' audio is deleted after their transcript, the account's default).
TEST_F(Seeded, AudioLandsInTheLocalStore) {
  testsupport::ServerDb db(database());
  auto keys = db.row("SELECT count(*) FROM audio_chunks WHERE audio_deleted_at IS NULL");
  std::int64_t files = 0;
  // Walks all levels below the directory and counts regular files only, so the store may nest its
  // objects freely. A missing directory makes the iterator throw, which fails the test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data() / "objects"))
    if (entry.is_regular_file()) ++files;
  // Without this, a seed that kept no audio at all would satisfy the comparison below with zero on
  // both sides.
  EXPECT_GT(keys.i64(0), 0);
  EXPECT_EQ(files, keys.i64(0));
}

TEST_F(Seeded, OnlyTheOwnerFindsThePrivateNoteBySearch) {
  // The application is built inside the test process on the seeded data. The context is declared
  // first and so is destroyed after the application that was built with it.
  runtime::Context context(runtime::Context::With::NoRuntime);
  auto app = boot::build(context, testsupport::default_config(data()));
  ASSERT_TRUE(app.has_value()) << app.error().log_text();
  const std::string private_id = meeting_id(std::string(seed::kPrivateTitle));
  // Builds a session by hand from the account's row, so the search runs as that user without a
  // login or a stored session.
  auto as = [&](const seed::Account& account) {
    core::Session s;
    s.id = user_id(account.email);
    s.email = account.email;
    s.timezone = std::string(seed::kTimezone);
    return s;
  };
  auto found = [&](const seed::Account& account) {
    auto results = search::search((*app)->store(), (*app)->limiter, as(account), "Runway", 1, false);
    // ASSERT cannot be used in a lambda that returns a value. A failed search therefore returns an
    // empty list, which would suit the first account's check, but this line has already marked the
    // test as failed.
    EXPECT_TRUE(results.has_value()) << account.email;
    std::vector<std::string> ids;
    if (results)
      for (const auto& hit : results->hits) ids.push_back(hit.meeting.id);
    return ids;
  };
  EXPECT_EQ(found(seed::kSecond), std::vector<std::string>{private_id});
  EXPECT_TRUE(found(seed::kFirst).empty());
}

// ---- the server on the seeded data ----

class SeededServer : public Seeded {
 protected:
  // Logs the account in with the seed password; the session cookie, "" and a test failure when refused.
  std::string login(const testsupport::ServerProcess& server, std::string_view email) {
    // Success is a redirect to the start page with a session cookie. The two checks do not stop
    // the test; the caller asserts that the token is not empty before using it.
    auto r = testsupport::http_post_form(
        server.url(), "/login", testsupport::form_body({{"email", std::string(email)}, {"password", kPassword}}));
    EXPECT_EQ(r.status, 303) << email << r.body;
    EXPECT_EQ(r.header("location").value_or(""), "/") << email;
    return r.cookie("tr_session").value_or("");
  }
  testsupport::HeaderList cookie(const std::string& token) { return {{"Cookie", "tr_session=" + token}}; }
};

TEST_F(SeededServer, EachAccountLogsInAndOnlyTheOwnerSeesThePrivateNote) {
  testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data().string()}});
  const std::string first = login(server, seed::kFirst.email);
  const std::string second = login(server, seed::kSecond.email);
  const std::string third = login(server, seed::kThird.email);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());

  testsupport::ServerDb db(database());
  const std::string private_id =
      db.row("SELECT id FROM meetings WHERE owner_id = ?1", {user_id(seed::kSecond.email)}).text(0);
  const std::string path = "/meetings/" + private_id;
  EXPECT_EQ(testsupport::http_get(server.url(), path, cookie(second)).status, 200);
  // The first account gets "not found" for a meeting that exists, the same status as for an
  // unknown one, so the answer does not reveal the private note.
  EXPECT_EQ(testsupport::http_get(server.url(), path, cookie(first)).status, 404);

  // The search page: the owner finds the note, the first account does not.
  auto own = testsupport::http_get(server.url(), "/search?q=Runway", cookie(second));
  auto other = testsupport::http_get(server.url(), "/search?q=Runway", cookie(first));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(has(own.body, path));
  // Looks for the bare id, which is wider than the path checked for the owner: the note must not
  // appear in any link or attribute of the page.
  EXPECT_FALSE(has(other.body, private_id));

  // A published meeting of the first account opens for it.
  const std::string published = meeting_id("Atualização com investidores — setembro");
  auto page = testsupport::http_get(server.url(), "/meetings/" + published, cookie(first));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Investidores"));
}

TEST_F(SeededServer, TheExpiredTokenMeetsTheExpiryRedirect) {
  testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data().string()}});
  // The token has a matching row whose expiry has passed. The server must send the browser to the
  // login page with the expired notice rather than show the start page.
  auto r = testsupport::http_get(server.url(), "/", cookie(std::string(seed::kExpiredToken)));
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(has(r.header("location").value_or(""), "/login?expired=1")) << r.header("location").value_or("");
}

}  // namespace
