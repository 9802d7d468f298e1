// Deleting meetings: the request, the deletion job, the retry of a failed deletion and the
// hourly retention sweep.
#include "upkeep/deletion.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/json.hpp"
#include "jobs/queue.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"
#include "support/index_damage.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "support/watchdog.hpp"
#include "top/worker.hpp"
#include "upkeep/backups.hpp"

using app::AppParts;
using base::AppError;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = core::MeetingStatus;

constexpr const char* kOwner = "owner-1";
constexpr const char* kOther = "owner-2";
constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

struct Fixture : testsupport::AppFixture {
  Fixture() {
    for (const char* id : {kOwner, kOther}) add_user(id);
  }

  // A meeting with its note and its search row.
  std::string meeting(Status status, const std::string& title = "Weekly", const std::string& owner = kOwner,
                      std::optional<std::string> starts_at = std::nullopt, const std::string& created_at = kNow) {
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, title, timezone, source, status, starts_at, consent_confirmed_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'UTC', 'manual', ?4, ?5, ?6, ?6, ?6)",
        {id, owner, title, status.word(), starts_at, created_at});
    run("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, updated_at) VALUES (?1, ?2, ?3, "
        "'notas', 'draft', ?4)",
        {app::new_id(), id, owner, kNow});
    run("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, 'notas')", {id, owner, title});
    return id;
  }

  // A stopped capture with `n` stored chunks and one transcript segment per chunk; gives the
  // object keys.
  std::vector<std::string> recording(const std::string& meeting_id, int n, const std::string& owner = kOwner,
                                     bool transcribed = true) {
    auto conn = t->conn();
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(tx);
    auto run = [&](std::string_view sql, std::initializer_list<db::Value> params) {
      auto r = conn->execute(sql, params);
      EXPECT_TRUE(r) << r.error().detail() << "\n" << sql;
    };
    std::string capture = app::new_id();
    run("INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) VALUES (?1, ?2, "
        "?3, 'stopped', ?4, ?4, ?4)",
        {capture, meeting_id, owner, kNow});
    std::vector<std::string> keys;
    for (int seq = 0; seq < n; ++seq) {
      std::string chunk = app::new_id();
      std::string key = fmt::format("audio/{}/{}/{}.bin", owner, meeting_id, seq);
      run("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, "
          "sha256, content_type, uploaded_at, transcribed_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, 3, 'x', 'audio/wav', "
          "?7, ?8)",
          {chunk, capture, meeting_id, owner, seq, key, kNow, transcribed ? db::Value(kNow) : db::Value()});
      run("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, end_ms, speaker_label, "
          "text_cipher, created_at) VALUES (?1, ?2, ?3, ?4, 0, 0, 1, 'A', x'00', ?5)",
          {app::new_id(), meeting_id, owner, chunk, kNow});
      std::uint8_t bytes[] = {1, 2, 3};
      EXPECT_TRUE(t->storage.put(key, bytes));
      keys.push_back(key);
    }
    EXPECT_TRUE(tx->commit());
    return keys;
  }

  bool stored(const std::string& key) const { return fs::exists(t.dir.path() / "objects" / key); }

  base::Result<void> request(const std::string& id, bool by_retention = false) {
    auto conn = t->conn();
    auto m =
        app::query_meeting(*conn, fmt::format("SELECT {} FROM meetings WHERE id = ?1", app::MEETING_COLUMNS), {id});
    if (!m) return std::unexpected(m.error());
    auto tx = TRY(db::Transaction::begin(*conn));
    TRY_VOID(jobs::request_deletion(t->store(), conn, *m, by_retention, t->now_stamp()));
    return tx.commit();
  }

  // Runs due jobs until none is due.
  void run_jobs() {
    auto r = jobs::run_jobs_once(app());
    ASSERT_TRUE(r) << r.error().detail();
  }

  std::string status_of(const std::string& id) {
    return row("SELECT status FROM meetings WHERE id = ?1", {id}).text(0);
  }
  fs::path backups_dir() const { return t.dir.path() / "backups"; }
};

// ---- the request ----

TEST(RequestDeletion, HidesTheMeetingAndQueuesItsJob) {
  Fixture f;
  const std::string id = f.meeting(Status::Review);
  ASSERT_TRUE(f.request(id));

  auto m = f.row("SELECT status, status_detail FROM meetings WHERE id = ?1", {id});
  EXPECT_EQ(m.text(0), "deleting");
  EXPECT_EQ(m.text(1), "Apagando.");
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}), 0) << "out of search at once";
  auto job = f.row("SELECT kind, idempotency_key, payload, owner_id, meeting_id, max_attempts, state FROM jobs");
  EXPECT_EQ(job.text(0), "delete_meeting");
  EXPECT_EQ(job.text(1), "delete:" + id);
  EXPECT_EQ(job.text(2), nlohmann::json({{"meeting_id", id}}).dump());
  EXPECT_EQ(job.text(3), kOwner);
  EXPECT_EQ(job.text(4), id);
  EXPECT_EQ(job.i64(5), 10);
  EXPECT_EQ(job.text(6), "pending");
  auto audit = f.row(
      "SELECT owner_id, meeting_id, detail, created_at FROM audit_events WHERE action = 'meeting.delete_requested'");
  EXPECT_EQ(audit.text(0), kOwner);
  EXPECT_EQ(audit.text(1), id);
  EXPECT_EQ(audit.text(2), "owner");
  EXPECT_EQ(audit.text(3), kNow);
  auto conn = f.t->conn();
  EXPECT_FALSE(app::meeting_for(conn, kOwner, id)) << "invisible while the worker deletes it";
}

TEST(RequestDeletion, ALiveMeetingIsRefusedAndNothingChanges) {
  Fixture f;
  const std::string id = f.meeting(Status::Live);
  auto r = f.request(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::conflict("Pare a gravação antes de apagar."));
  EXPECT_EQ(f.status_of(id), "live");
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events"), 0);
}

TEST(RequestDeletion, AnEarlierDeletionJobIsKept) {
  Fixture f;
  const std::string id = f.meeting(Status::Published);
  ASSERT_TRUE(jobs::enqueue(*f.t->conn(), std::string(kOwner), id, "delete_meeting", "delete:" + id,
                            nlohmann::json::object(), "2025-03-01T00:00:00.000Z"));
  ASSERT_TRUE(f.request(id, true));
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(f.row("SELECT created_at FROM jobs").text(0), "2025-03-01T00:00:00.000Z");
  EXPECT_EQ(f.row("SELECT detail FROM audit_events").text(0), "retention");
}

// ---- the deletion job ----

TEST(DeleteMeeting, RemovesAudioRowsAndSearchAndFailsTheOtherJobs) {
  Fixture f;
  const std::string id = f.meeting(Status::Processing);
  const std::string kept = f.meeting(Status::Review, "Outra");
  const auto keys = f.recording(id, 2);
  const auto other_keys = f.recording(kept, 1);
  f.run(
      "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES ('a1', ?1, ?2, 'Ana', "
      "'manual', ?3)",
      {id, kOwner, kNow});
  f.run(
      "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, updated_at) "
      "SELECT 's1', id, meeting_id, owner_id, 'summary', 'texto', 0, 'manual', ?2 FROM notes WHERE meeting_id = ?1",
      {id, kNow});
  f.run(
      "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, position, updated_at) "
      "SELECT 'i1', id, meeting_id, owner_id, 'tarefa', 'manual', 0, ?2 FROM notes WHERE meeting_id = ?1",
      {id, kNow});
  // Not due before the deletion runs.
  ASSERT_TRUE(jobs::enqueue(*f.t->conn(), std::string(kOwner), id, "summarize", "summarize:c1",
                            nlohmann::json::object(), "2025-03-04T13:00:00.000Z"));
  ASSERT_TRUE(f.request(id));

  f.run_jobs();

  for (const auto& key : keys) EXPECT_FALSE(f.stored(key)) << key;
  EXPECT_TRUE(f.stored(other_keys[0])) << "another meeting's audio stays";
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE id = ?1", {id}), 0);
  for (const char* table : {"attendees", "captures", "audio_chunks", "transcript_segments", "notes", "note_sections",
                            "action_items", "note_search"})
    EXPECT_EQ(f.count(fmt::format("SELECT count(*) FROM {} WHERE meeting_id = ?1", table), {id}), 0) << table;
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments WHERE meeting_id = ?1", {kept}), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {kept}), 1);

  auto summarize = f.row("SELECT state, last_error FROM jobs WHERE kind = 'summarize'");
  EXPECT_EQ(summarize.text(0), "failed");
  EXPECT_EQ(summarize.text(1), "Reunião apagada.");
  EXPECT_EQ(f.row("SELECT state FROM jobs WHERE kind = 'delete_meeting'").text(0), "succeeded");
  auto audit = f.row("SELECT owner_id, meeting_id, detail FROM audit_events WHERE action = 'meeting.deleted'");
  EXPECT_EQ(audit.text(0), kOwner);
  EXPECT_EQ(audit.text(1), id);
  EXPECT_EQ(audit.text(2), "audio_objects=2 segments=2");
}

TEST(DeleteMeeting, WithoutAudioBothCountsAreZero) {
  Fixture f;
  const std::string id = f.meeting(Status::Draft);
  ASSERT_TRUE(f.request(id));
  f.run_jobs();
  EXPECT_EQ(f.row("SELECT detail FROM audit_events WHERE action = 'meeting.deleted'").text(0),
            "audio_objects=0 segments=0");
}

TEST(DeleteMeeting, WhatTheJobFinds) {
  Fixture f;
  const std::string review = f.meeting(Status::Review);
  const auto job = [&](std::optional<std::string> owner, std::optional<std::string> meeting) {
    jobs::ClaimedJob j;
    j.id = "j1";
    j.kind = "delete_meeting";
    j.owner_id = std::move(owner);
    j.meeting_id = std::move(meeting);
    return j;
  };
  // No owner or no meeting: nothing to do.
  EXPECT_TRUE(jobs::delete_meeting(f.app().deletion(), job(std::nullopt, review)));
  EXPECT_TRUE(jobs::delete_meeting(f.app().deletion(), job(std::string(kOwner), std::nullopt)));
  // A meeting that is not marked for deletion is left alone, for good.
  auto refused = jobs::delete_meeting(f.app().deletion(), job(std::string(kOwner), review));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A reunião não está marcada para apagar.");
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(f.status_of(review), "review");
  // Another owner's id does not reach the meeting: it counts as gone, and its clean-up waits for
  // the deletion that is due, the meeting's own.
  ASSERT_TRUE(f.request(review));
  auto other = jobs::delete_meeting(f.app().deletion(), job(std::string(kOther), review));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().retryable);
  EXPECT_EQ(f.status_of(review), "deleting");
  // Done once, a second run finds nothing and succeeds.
  EXPECT_TRUE(jobs::delete_meeting(f.app().deletion(), job(std::string(kOwner), review)));
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings"), 0);
  EXPECT_TRUE(jobs::delete_meeting(f.app().deletion(), job(std::string(kOwner), review)));
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'meeting.deleted'"), 1);
}

// A bucket listing of the keys, in one page.
std::string listing(const std::vector<std::string>& keys) {
  std::string xml =
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>false</IsTruncated>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key></Contents>";
  return xml + "</ListBucketResult>";
}

TEST(DeleteMeeting, StorageThatFailsIsRetriedAndTheRowsWaitForIt) {
  Fixture f;
  const std::string id = f.meeting(Status::Review);
  const auto keys = f.recording(id, 2);
  const std::string orphan = fmt::format("audio/{}/{}/c/0009-deadbeef.bin", kOwner, id);
  // The audio lies in a bucket that answers 503 twice: to the first listing, then to a deletion.
  teststub::StubServer bucket;
  auto s3 =
      providers::storage::S3Store::create({bucket.url("/"), "b", "us-east-1", "id", "secret"}, outbound::http_client());
  ASSERT_TRUE(s3);
  f.t.remake([&](AppParts& parts) { parts.storage = providers::storage::Storage(std::move(*s3)); });
  bucket.push({.status = 503});
  bucket.push({.status = 200, .body = listing({keys[0], keys[1], orphan})});
  bucket.push({.status = 204});
  bucket.push({.status = 503});
  bucket.push({.status = 200, .body = listing({keys[1], orphan})});
  bucket.push({.status = 204});
  bucket.push({.status = 404});  // already gone counts as deleted
  ASSERT_TRUE(f.request(id));

  ASSERT_TRUE(jobs::run_one(f.app()));
  auto job = f.row("SELECT state, attempts, run_after, last_error FROM jobs");
  EXPECT_EQ(job.text(0), "retrying");
  EXPECT_EQ(job.text(2), "2025-03-04T12:00:05.000Z");
  EXPECT_EQ(job.text(3), "O armazenamento recusou a chamada. (HTTP 503)");
  EXPECT_EQ(f.status_of(id), "deleting");
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks"), 2) << "the rows stay until every object is gone";

  f.t.clock->advance(5s);
  ASSERT_TRUE(jobs::run_one(f.app()));
  EXPECT_EQ(f.row("SELECT run_after FROM jobs").text(0), "2025-03-04T12:00:15.000Z") << "then 10 s";
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks"), 2);

  f.t.clock->advance(10s);
  ASSERT_TRUE(jobs::run_one(f.app()));
  EXPECT_EQ(f.row("SELECT state, attempts FROM jobs").text(0), "succeeded");
  EXPECT_EQ(f.row("SELECT attempts FROM jobs").i64(0), 3);
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings"), 0);
  EXPECT_EQ(f.row("SELECT detail FROM audit_events WHERE action = 'meeting.deleted'").text(0),
            "audio_objects=2 segments=2");

  std::vector<std::string> calls;
  for (const auto& r : bucket.requests()) calls.push_back(r.method + " " + r.path());
  const std::string list = "GET /b/";
  EXPECT_EQ(calls, (std::vector<std::string>{list, list, "DELETE /b/" + keys[0], "DELETE /b/" + keys[1], list,
                                             "DELETE /b/" + keys[1], "DELETE /b/" + orphan}));
}

TEST(DeleteMeeting, EverythingUnderTheMeetingsDirectoryGoesRowOrNot) {
  Fixture f;
  const std::string id = f.meeting(Status::Review);
  const std::string kept = f.meeting(Status::Review, "Outra");
  const auto keys = f.recording(id, 2);
  const auto other_keys = f.recording(kept, 1);
  const fs::path objects = f.t.dir.path() / "objects";
  const fs::path meeting_dir = objects / "audio" / kOwner / id;
  // What a crash during uploads leaves: an object whose row never came, a temporary file, and
  // directories of a capture that holds nothing.
  for (const char* left : {"c1/0003-0badf00d.bin", "c1/0004-0badf00d.partial", "c2/0000-12345678.partial"}) {
    fs::create_directories((meeting_dir / left).parent_path());
    std::ofstream(meeting_dir / left) << "sealed";
  }
  fs::create_directories(meeting_dir / "c3/empty");
  ASSERT_TRUE(f.request(id));

  f.run_jobs();

  EXPECT_FALSE(fs::exists(meeting_dir));
  EXPECT_TRUE(fs::is_directory(objects / "audio" / kOwner)) << "the owner's directory holds other meetings";
  EXPECT_TRUE(f.stored(other_keys[0]));
  EXPECT_EQ(f.row("SELECT state FROM jobs WHERE kind = 'delete_meeting'").text(0), "succeeded");
  EXPECT_EQ(f.row("SELECT detail FROM audit_events WHERE action = 'meeting.deleted'").text(0),
            "audio_objects=2 segments=2");
}

TEST(DeleteMeeting, AFreshBackupHoldsNoTraceOfTheMeeting) {
  Fixture f;
  const std::string title = "Zebraquartzo confidencial";
  const std::string id = f.meeting(Status::Published, title);
  f.run("UPDATE notes SET rough_notes = 'Xilofonema secreto' WHERE meeting_id = ?1", {id});
  f.run("DELETE FROM note_search WHERE meeting_id = ?1", {id});
  f.run("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, 'Xilofonema secreto')",
        {id, kOwner, title});
  // Other meetings keep the index busy with several segments.
  for (int i = 0; i < 20; ++i) f.meeting(Status::Review, fmt::format("Reunião {}", i));
  ASSERT_TRUE(backups::daily(f.app().copies()));
  const auto before = backups::list(f.app().config.data_dir);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_NE(testsupport::read_file(before[0]).find("Zebraquartzo"), std::string::npos) << "the copy held it before";

  ASSERT_TRUE(f.request(id));
  f.run_jobs();

  const auto after = backups::list(f.app().config.data_dir);
  ASSERT_EQ(after.size(), 1u);
  const std::string bytes = testsupport::read_file(after[0]);
  ASSERT_FALSE(bytes.empty());
  for (const char* word : {"Zebraquartzo", "zebraquartzo", "confidencial", "Xilofonema", "xilofonema", "secreto"})
    EXPECT_EQ(bytes.find(word), std::string::npos) << word;
  EXPECT_NE(bytes.find("Reunião 7"), std::string::npos) << "the other meetings are in the copy";
}

// The names of the files in the directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// With search off (the start found the index damaged and could not make it again), a deletion
// passes the index by: the request and the job leave it marked for the next start, and the copies
// are refreshed: the one fresh copy holds neither the meeting nor a word of it, and `restore`
// takes it. The job succeeds once the damaged index is dropped: its tables emptied, or, for a
// b-tree broken past reading, the index taken out of the schema and its pages blanked.
TEST(DeleteMeeting, WithSearchOffTheDeletionPurgesTheCopies) {
  const auto& damages = testsupport::index_damages();
  for (const auto& damage : {damages[0], damages[1]}) {
    SCOPED_TRACE(damage.name);
    Fixture f;
    const std::string title = "Zebraquartzo confidencial";
    const std::string id = f.meeting(Status::Published, title);
    for (int i = 0; i < 20; ++i) f.meeting(Status::Review, fmt::format("Reunião {}", i));
    ASSERT_TRUE(backups::daily(f.app().copies()));
    ASSERT_EQ(backups::list(f.app().config.data_dir).size(), 1u);
    f.t.clock->advance(24h);
    {
      auto held = f.t->conn();  // nobody writes meanwhile
      damage.apply(f.t->config.data_dir / "tallyroom.sqlite");
    }
    // As a start that found the index damaged and could not make it again.
    f.t.remake([](AppParts& parts) { parts.search_on = false; });

    auto requested = f.request(id);
    ASSERT_TRUE(requested) << requested.error().log_text();
    testing::internal::CaptureStdout();
    f.run_jobs();
    const std::string logged = testing::internal::GetCapturedStdout();

    EXPECT_EQ(f.row("SELECT state FROM jobs WHERE kind = 'delete_meeting'").text(0), "succeeded") << logged;
    EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE id = ?1", {id}), 0);
    EXPECT_EQ(f.count("SELECT count(*) FROM search_rebuild"), 1) << "the next start makes the index again";
    const auto copies = backups::list(f.app().config.data_dir);
    ASSERT_EQ(copies, std::vector<fs::path>{f.backups_dir() / "tallyroom-2025-03-05.sqlite"}) << logged;
    const std::string bytes = testsupport::read_file(copies[0]);
    for (const char* word : {"Zebraquartzo", "zebraquartzo", "confidencial"})
      EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    EXPECT_NE(bytes.find("Reunião 7"), std::string::npos) << "the other meetings are in the copy";

    auto scratch = db::open(f.t.dir.path() / "scratch.sqlite");
    ASSERT_TRUE(scratch);
    auto restored = db::restore(*scratch, copies[0]);
    ASSERT_TRUE(restored) << restored.error().detail();
    EXPECT_EQ(scratch->query_one("SELECT count(*) FROM meetings")->i64(0), 20);
    EXPECT_EQ(scratch->query_one("SELECT count(*) FROM note_search WHERE note_search MATCH 'reuniao'")->i64(0), 20)
        << "the copy's own index was made again";
    EXPECT_EQ(names_in(f.backups_dir()), std::vector<std::string>{"tallyroom-2025-03-05.sqlite"});
  }
}

// Every file under `dir` (the database, its WAL, the copies) that holds the lower-case word,
// letter case aside, each with how many times; empty when none does.
std::string files_holding(const fs::path& dir, std::string_view word) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (const std::size_t n = testsupport::word_hits(testsupport::read_file(e.path()), word); n > 0)
      out += fmt::format("{} ({} times) ", fs::relative(e.path(), dir).string(), n);
  }
  return out;
}

// The total of the owner's meetings a search finds; -1 when the search is refused, with the text
// of its refusal in `refusal`.
std::int64_t found(app::App& app, std::string_view query, std::string* refusal = nullptr) {
  core::Session owner;
  owner.id = kOwner;
  auto r = search::search(app.store(), app.limiter, owner, query, 1, false);
  if (!r && refusal) *refusal = r.error().display();
  return r ? r->total : -1;
}

// A deletion never waits for room: while the disk has no room beyond what is kept for people's
// writes, the index the meeting's words are in (search on: its rewrite does not fit; search off,
// its structure record unreadable) is dropped a few rows at a time, search goes off, and the job
// is done with no byte of those words left in the files. The worker makes the index again in a
// later hour, once the disk has room, and search works again.
TEST(DeleteMeeting, WithoutRoomTheIndexIsDroppedAndMadeAgainOnceThereIsRoom) {
  struct Case {
    std::string name;
    bool search_on;
  };
  for (const Case& c : {Case{"search on", true}, Case{"search off, the index's structure record unreadable", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string id = f.meeting(Status::Published, "Zebraquartzo confidencial");
    for (int i = 0; i < 20; ++i) f.meeting(Status::Review, fmt::format("Reunião {}", i));
    const fs::path database = f.t->config.data_dir / "tallyroom.sqlite";
    if (!c.search_on) {
      auto held = f.t->conn();  // nobody writes meanwhile
      testsupport::index_damages()[1].apply(database);
    }
    // The room the disk has, as the App measures it: none beyond what is kept, then plenty.
    std::uint64_t room = db::kRoomKept;
    f.t.remake([&](AppParts& parts) {
      parts.search_on = c.search_on;
      parts.room = [&room](const fs::path&) { return std::optional<std::uint64_t>(room); };
    });
    ASSERT_TRUE(f.request(id));
    f.run_jobs();
    EXPECT_EQ(f.row("SELECT state FROM jobs WHERE kind = 'delete_meeting'").text(0), "succeeded");
    EXPECT_EQ(files_holding(f.t->config.data_dir, "zebraquartzo"), "");
    EXPECT_FALSE(f.app().search_on);
    std::string refusal;
    EXPECT_EQ(found(f.app(), "reunião", &refusal), -1);
    EXPECT_EQ(refusal, search::kSearchOff);

    room = std::uint64_t{1} << 40;
    jobs::WorkerState worker;
    jobs::worker_cycle(f.app(), worker, 0ms);
    EXPECT_FALSE(f.app().search_on) << "the worker's first hour leaves it to the start that has just tried";
    f.t.clock->advance(1h);
    jobs::worker_cycle(f.app(), worker, 0ms);
    EXPECT_TRUE(f.app().search_on);
    EXPECT_EQ(found(f.app(), "reunião"), 20);
    EXPECT_EQ(found(f.app(), "zebraquartzo"), 0);
  }
}

// Two meetings deleted together: each deletion job is done only once no byte of its meeting's
// words is left in any file (the database, its WAL, the copies), and both are done without a
// start, whatever the disk: with leaf pages of the index broken (search off, as a start that found
// them and could not mend the index leaves it), and with search on beside an index the disk has no
// room to rewrite. The index is then dropped, and search off.
TEST(DeleteMeeting, TwoDeletedTogetherAreDoneOnlyOnceTheirWordsAreGone) {
  struct Case {
    std::string name;
    bool search_on;
    bool leaves_broken;
    std::uint64_t room;  // on the disk, as the App measures it
  };
  const std::uint64_t plenty = std::uint64_t{1} << 40;
  const Case cases[] = {
      {"leaf pages broken, search off since the start", false, true, plenty},
      {"search on, an index the disk has no room to rewrite", true, false, db::kRoomKept + 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::map<std::string, std::string> words = {{f.meeting(Status::Published, "Zebraquartzo"), "zebraquartzo"},
                                                      {f.meeting(Status::Review, "Ornitorrinco"), "ornitorrinco"}};
    // The other meetings' notes make an index of about half a megabyte.
    for (int i = 0; i < 60; ++i) {
      const std::string title = fmt::format("Reunião {}", i);
      const std::string id = f.meeting(Status::Review, title);
      std::string notes;
      for (int w = 0; w < 600; ++w) notes += fmt::format(" termo{}x{}", i, w);
      f.run("UPDATE notes SET rough_notes = ?1 WHERE meeting_id = ?2", {notes, id});
      f.run("DELETE FROM note_search WHERE meeting_id = ?1", {id});
      f.run("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
            {id, kOwner, title, notes});
    }
    if (c.leaves_broken) {
      auto held = f.t->conn();  // nobody writes meanwhile
      testsupport::index_damages()[0].apply(f.t->config.data_dir / "tallyroom.sqlite");
    }
    std::uint64_t room = c.room;
    f.t.remake([&](AppParts& parts) {
      parts.search_on = c.search_on;
      parts.room = [&room](const fs::path&) { return std::optional<std::uint64_t>(room); };
    });
    for (const auto& [id, word] : words) {
      auto requested = f.request(id);
      ASSERT_TRUE(requested) << requested.error().log_text();
    }

    std::vector<std::string> seen;  // each run's states, for a failure
    for (int run = 0; run < 10 && f.count("SELECT count(*) FROM jobs WHERE state = 'succeeded'") < 2; ++run) {
      auto ran = jobs::run_one(f.app());
      ASSERT_TRUE(ran) << ran.error().log_text();
      if (!*ran) {
        f.t.clock->advance(1min);  // a job waits for its back-off
        continue;
      }
      std::string states;
      for (const db::Row& job : f.rows("SELECT meeting_id, state FROM jobs ORDER BY meeting_id")) {
        states += job.text(1) + " ";
        if (job.text(1) == "succeeded") {
          EXPECT_EQ(files_holding(f.t->config.data_dir, words.at(job.text(0))), "")
              << "a deletion done while its meeting's words are in these files";
        }
      }
      seen.push_back(states);
    }
    EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE state = 'succeeded'"), 2)
        << fmt::format("{}", fmt::join(seen, "| "));
    EXPECT_EQ(f.count("SELECT count(*) FROM meetings"), 60);
    EXPECT_FALSE(f.app().search_on) << "the index was dropped";
  }
}

// Two deletions due together clean the index and refresh the backups once, after the second: the
// first waits for that clean-up, not done meanwhile, and is done with it.
TEST(DeleteMeeting, TwoDeletionsRefreshTheBackupsAfterTheSecond) {
  Fixture f;
  const std::string a = f.meeting(Status::Review, "A");
  const std::string b = f.meeting(Status::Review, "B");
  fs::create_directories(f.backups_dir());
  const fs::path old_copy = f.backups_dir() / "tallyroom-2025-03-01.sqlite";
  std::ofstream(old_copy) << "old";
  ASSERT_TRUE(f.request(a));
  ASSERT_TRUE(f.request(b));

  ASSERT_TRUE(jobs::run_one(f.app()));
  auto first = f.row("SELECT state, last_error FROM jobs WHERE state <> 'pending'");
  EXPECT_EQ(first.text(0), "retrying") << "its meeting's words wait for the other deletion";
  EXPECT_EQ(first.text(1),
            "A reunião foi apagada, mas suas palavras ainda estão no índice de busca. Elas saem na próxima tentativa.");
  EXPECT_TRUE(fs::exists(old_copy)) << "another deletion is due";

  ASSERT_TRUE(jobs::run_one(f.app()));
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE state = 'succeeded'"), 2);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_EQ(backups::list(f.app().config.data_dir),
            std::vector<fs::path>{f.backups_dir() / "tallyroom-2025-03-04.sqlite"});
}

// Thousands of deletion jobs on one data directory, each after a write of the index as under a
// real load, leave the index taking new meetings, renames and searches. (FTS5's 'optimize' after
// each deletion broke it for good after about 1,300 of them with SQLite 3.40, once the index
// was large enough to span several pages: the meetings that stay make it so.)
TEST(DeleteMeeting, ThousandsOfDeletionsLeaveTheSearchIndexWorking) {
  Fixture f;
  // Commits without waiting for the disk: the test is about the index, not the syncs.
  f.run("PRAGMA synchronous = NORMAL");
  core::Session owner;
  owner.id = kOwner;
  owner.timezone = "UTC";
  auto create = [&](const std::string& title) {
    auto id = meetings::create(f.app().store(), owner, {title, "", "", "", ""});
    EXPECT_TRUE(id) << (id ? "" : id.error().log_text());
    return id.value_or("");
  };
  for (int i = 0; i < 100; ++i) {
    std::string agenda;
    for (int w = 0; w < 50; ++w) agenda += fmt::format("termo{} ", (i * 7 + w * 13) % 500);
    auto id = meetings::create(f.app().store(), owner, {fmt::format("Pauta {}", i), agenda, "", "", ""});
    ASSERT_TRUE(id) << id.error().log_text();
  }
  constexpr int kRuns = 20;
  constexpr int kPerRun = 100;
  std::vector<std::string> doomed;
  for (int i = 0; i < kPerRun; ++i) doomed.push_back(create(fmt::format("Reunião {}", i)));
  for (int run = 0; run < kRuns; ++run) {
    testsupport::note_step(fmt::format("deleting meetings, run {} of {}", run + 1, kRuns));
    for (const std::string& id : doomed) ASSERT_TRUE(f.request(id));
    doomed.clear();
    for (int i = 0; i < kPerRun; ++i) {
      doomed.push_back(create(fmt::format("Reunião {}-{}", run, i)));
      auto ran = jobs::run_one(f.app());
      ASSERT_TRUE(ran && *ran) << "run " << run << ", job " << i << ": " << (ran ? "none due" : ran.error().log_text());
    }
  }
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE kind = 'delete_meeting' AND state = 'succeeded'"),
            kRuns * kPerRun);

  const std::string id = create("Retrospectiva trimestral");
  auto renamed = meetings::update_details(f.app().store(), owner, id, {"Retrospectiva anual", "", "", ""});
  ASSERT_TRUE(renamed) << renamed.error().log_text();
  auto found = [&](std::string_view query) {
    auto r = search::search(f.app().store(), f.app().limiter, owner, query, 1, false);
    EXPECT_TRUE(r) << r.error().log_text();
    std::vector<std::string> ids;
    if (r)
      for (const auto& hit : r->hits) ids.push_back(hit.meeting.id);
    return ids;
  };
  EXPECT_EQ(found("retrospectiva anual"), std::vector<std::string>{id});
  EXPECT_TRUE(found("trimestral").empty());
  auto left = search::search(f.app().store(), f.app().limiter, owner, "reunião", 1, false);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->total, kPerRun) << "the meetings of the last run, not yet deleted";
}

// ---- retry of a failed deletion ----

TEST(RetryDeletion, OnlyTheOwnersFailedDeletionJob) {
  Fixture f;
  const std::string id = f.meeting(Status::Review);
  ASSERT_TRUE(f.request(id));
  ASSERT_TRUE(jobs::enqueue(*f.t->conn(), std::string(kOwner), id, "transcribe", "transcribe:c1",
                            nlohmann::json::object(), kNow));
  const std::string deletion = f.row("SELECT id FROM jobs WHERE kind = 'delete_meeting'").text(0);
  const std::string transcribe = f.row("SELECT id FROM jobs WHERE kind = 'transcribe'").text(0);

  EXPECT_EQ(jobs::retry_deletion(f.app().store(), f.app().wake, kOwner, deletion).error(), AppError::not_found())
      << "still pending";
  f.run("UPDATE jobs SET state = 'failed', attempts = 10, last_error = 'x', run_after = '2025-03-01T00:00:00.000Z'");
  EXPECT_EQ(jobs::retry_deletion(f.app().store(), f.app().wake, kOwner, transcribe).error(), AppError::not_found())
      << "another kind";
  EXPECT_EQ(jobs::retry_deletion(f.app().store(), f.app().wake, kOther, deletion).error(), AppError::not_found())
      << "another owner";
  EXPECT_EQ(jobs::retry_deletion(f.app().store(), f.app().wake, kOwner, "nope").error(), AppError::not_found());
  EXPECT_FALSE(f.t->wake.wait_for(0ms)) << "no wake-up for a refusal";

  f.t.clock->advance(1min);
  ASSERT_TRUE(jobs::retry_deletion(f.app().store(), f.app().wake, kOwner, deletion));
  auto row = f.row("SELECT state, attempts, run_after, last_error, updated_at FROM jobs WHERE id = ?1", {deletion});
  EXPECT_EQ(row.text(0), "pending");
  EXPECT_EQ(row.i64(1), 0);
  EXPECT_EQ(row.text(2), "2025-03-04T12:01:00.000Z");
  EXPECT_TRUE(row.is_null(3));
  EXPECT_EQ(row.text(4), "2025-03-04T12:01:00.000Z");
  EXPECT_TRUE(f.t->wake.wait_for(0ms));
  EXPECT_EQ(f.row("SELECT state FROM jobs WHERE id = ?1", {transcribe}).text(0), "failed");
}

// ---- the retention sweep ----

jobs::ClaimedJob sweep_job() {
  jobs::ClaimedJob j;
  j.id = "sweep";
  j.kind = "retention_sweep";
  return j;
}

TEST(RetentionSweep, DeletesOnlyMeetingsPastTheirOwnersRetention) {
  Fixture f;
  f.run("UPDATE users SET retention_days = 30 WHERE id = ?1", {kOwner});
  const std::string now = kNow;
  const std::string d31 = "2025-02-01T11:59:59.999Z";
  const std::string d30 = "2025-02-02T12:00:00.000Z";
  const std::string d29 = "2025-02-03T12:00:00.000Z";
  const std::string old_start = f.meeting(Status::Published, "31 days", kOwner, d31);
  const std::string exactly = f.meeting(Status::Review, "30 days", kOwner, d30);
  const std::string recent = f.meeting(Status::Review, "29 days", kOwner, d29);
  const std::string created_long_ago = f.meeting(Status::Draft, "no start", kOwner, std::nullopt, d31);
  const std::string recent_start = f.meeting(Status::Failed, "moved", kOwner, d29, d31);
  const std::string live = f.meeting(Status::Live, "live", kOwner, d31);
  const std::string processing = f.meeting(Status::Processing, "processing", kOwner, d31);
  const std::string keeps_all = f.meeting(Status::Published, "other owner", kOther, "2020-01-01T00:00:00.000Z");

  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));

  for (const auto& id : {old_start, created_long_ago}) {
    EXPECT_EQ(f.status_of(id), "deleting");
    EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE idempotency_key = 'delete:' || ?1", {id}), 1);
    EXPECT_EQ(f.row("SELECT detail FROM audit_events WHERE meeting_id = ?1", {id}).text(0), "retention");
  }
  EXPECT_EQ(f.status_of(exactly), "review");
  EXPECT_EQ(f.status_of(recent), "review");
  EXPECT_EQ(f.status_of(recent_start), "failed") << "judged by its start, not its creation";
  EXPECT_EQ(f.status_of(live), "live");
  EXPECT_EQ(f.status_of(processing), "processing");
  EXPECT_EQ(f.status_of(keeps_all), "published");
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 2);
  EXPECT_TRUE(f.t->wake.wait_for(0ms));

  // Once the worker ran, they are gone; a later sweep finds nothing more.
  f.run_jobs();
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE id IN (?1, ?2)", {old_start, created_long_ago}), 0);
  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 2);
}

TEST(RetentionSweep, ARefusedRequestLeavesTheMeetingWithoutHalfADeletion) {
  Fixture f;
  f.run("UPDATE users SET retention_days = 7");
  const std::string id = f.meeting(Status::Review, "old", kOwner, "2024-01-01T00:00:00.000Z");
  f.run("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON main.audit_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  auto r = jobs::retention_sweep(f.app().deletion(), sweep_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(f.status_of(id), "review") << "not deleting without a job to finish it";
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}), 1);

  f.run("DROP TRIGGER temp.no_audit");
  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  EXPECT_EQ(f.status_of(id), "deleting");
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), 1);
}

TEST(RetentionSweep, DeletesKeptAudioTwoHundredAtATime) {
  Fixture f;
  const std::string id = f.meeting(Status::Review);
  const auto keys = f.recording(id, 250);
  const std::string other = f.meeting(Status::Review, "keeps audio", kOther);
  const auto other_keys = f.recording(other, 1, kOther);
  f.run("UPDATE users SET delete_audio_after_transcript = 0 WHERE id = ?1", {kOther});
  const std::string untranscribed = f.meeting(Status::Processing, "not yet");
  const auto waiting = f.recording(untranscribed, 1, kOwner, false);

  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE audio_deleted_at = ?1", {kNow}), 200);
  f.t.clock->advance(1h);
  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE meeting_id = ?1 AND audio_deleted_at IS NOT NULL", {id}),
            250);
  for (const auto& key : keys) EXPECT_FALSE(f.stored(key));
  EXPECT_TRUE(f.stored(other_keys[0])) << "this owner keeps audio";
  EXPECT_TRUE(f.stored(waiting[0])) << "not transcribed yet";
  EXPECT_EQ(f.count("SELECT count(*) FROM transcript_segments"), 252) << "the transcript stays";
}

TEST(RetentionSweep, RemovesTemporaryFilesOlderThanAnHourByTheAppClock) {
  Fixture f;
  const fs::path dir = f.t.dir.path() / "objects/audio/owner-1/m/c";
  fs::create_directories(dir);
  const auto now = f.t->now();
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool stays;
  };
  const Case cases[] = {{"0001-aaaaaaaa.partial", 120min, false},
                        {"0002-bbbbbbbb.partial", 1min, true},
                        {"0003-cccccccc.bin", 120min, true}};
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "x";
    fs::last_write_time(dir / c.name, fs::file_time_type::clock::from_sys(now - c.age));
  }

  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;

  // An hour later by the same clock the younger one is stale too.
  f.t.clock->advance(1h);
  ASSERT_TRUE(jobs::retention_sweep(f.app().deletion(), sweep_job()));
  EXPECT_FALSE(fs::exists(dir / "0002-bbbbbbbb.partial"));
  EXPECT_TRUE(fs::exists(dir / "0003-cccccccc.bin"));
}

}  // namespace
