// Publishing and reopening, retry of failed meetings, notes only, and the deletion confirmation.
#include "notes/finish.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "jobs/queue.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"
#include "support/support.hpp"

using base::AppError;
using core::Session;

namespace {

using namespace std::chrono_literals;
using Status = core::MeetingStatus;

// Also the moment at which the test clock starts: a publication before the clock is advanced is
// expected to carry exactly this time, and one minute later gives 12:01. Changing it means
// changing those expected times too.
constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

// Built anew in each test, so no rows pass from one to the next. The member t must stay first: the
// sessions after it are initialised by user(), which already writes to the database.
struct Fixture {
  testsupport::TestApp t;
  Session ana = user("u-ana", "ana@example.com");
  Session bia = user("u-bia", "bia@example.com");

  // Inserts the user and builds the matching session by hand, without a login. The id also serves
  // as the display name, through ?1 used twice.
  Session user(const std::string& id, const std::string& email) {
    sql("INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?2, ?1, 'x', ?3)",
        {id, email, kNow});
    Session s;
    s.id = id;
    s.email = email;
    s.display_name = id;
    s.timezone = "UTC";
    s.csrf = "csrf-" + id;
    return s;
  }

  // Throws on a database error, so a broken setup ends the test at once instead of failing later
  // in a check that has nothing to do with it.
  void sql(std::string_view statement, std::initializer_list<db::Value> params = {}) {
    auto r = t->conn()->execute(statement, params);
    if (!r) throw std::runtime_error(r.error().detail());
  }
  // For queries that return one row. The query's text is added to the message because the
  // database's detail alone does not tell which call failed.
  db::Row one(std::string_view query, std::initializer_list<db::Value> params = {}) {
    auto r = t->conn()->query_one(query, params);
    if (!r) throw std::runtime_error(r.error().detail() + "\n" + std::string(query));
    return *r;
  }
  std::int64_t count(std::string_view query, std::initializer_list<db::Value> params = {}) {
    return one(query, params).i64(0);
  }

  // A meeting of the owner in the status, with rough notes (empty for none).
  std::string meeting(const Session& s, Status status, const std::string& title = "Weekly sync",
                      const std::string& notes = "notas soltas") {
    // Goes through the real creation so that the note, the search row and the creation event exist
    // as they do in the application; several tests count those rows.
    auto id = meetings::create(t->store(), s, {title, "", "", "", ""});
    if (!id) throw std::runtime_error(id.error().display());
    // The status is then set by SQL, which passes by the rules for status changes and lets a test
    // start from "deleting" or "live" directly.
    sql("UPDATE meetings SET status = ?1, consent_confirmed_at = ?2 WHERE id = ?3", {status.word(), kNow, *id});
    sql("UPDATE notes SET rough_notes = ?1, status = 'draft' WHERE meeting_id = ?2", {notes, *id});
    return *id;
  }

  // The id is made from the owner and the name, so within one test a name can be used once per
  // owner. An active folder has NULL as its archive time.
  std::string folder(const Session& s, const std::string& name, bool archived = false) {
    std::string id = "f-" + s.id + "-" + name;
    sql("INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, s.id, name, kNow, archived ? db::Value(kNow) : db::Value()});
    return id;
  }

  std::string status_of(const std::string& id) {
    return one("SELECT status FROM meetings WHERE id = ?1", {id}).text(0);
  }
  std::int64_t folders() { return count("SELECT count(*) FROM folders"); }

  // A job of the first owner that has used up its attempts, five of five, and still has a lock
  // time and an error. A retry therefore has something to reset in each of those columns. The
  // random id is part of the idempotency key, so several jobs of one kind can exist for a meeting.
  std::string job(const std::string& meeting, const std::string& kind, const std::string& state,
                  const std::string& updated_at) {
    std::string id = app::new_id();
    sql("INSERT INTO jobs (id, owner_id, meeting_id, kind, idempotency_key, payload, state, attempts, max_attempts, "
        "run_after, locked_at, last_error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '{\"capture_id\":\"c1\"}', "
        "?6, 5, 5, ?7, ?7, 'falhou', ?7, ?7)",
        {id, ana.id, meeting, kind, kind + ":" + id, state, updated_at});
    return id;
  }
};

void expect_error(const base::Result<void>& r, const AppError& expected) {
  // Leaves this helper before error() is read, since a successful result holds none.
  ASSERT_FALSE(r) << "expected " << expected.display();
  EXPECT_EQ(r.error(), expected) << r.error().display();
}

// ---- publish and reopen ----

TEST(Publish, RefusalsLeaveEverythingAsItWas) {
  Fixture f;
  const std::string review = f.meeting(f.ana, Status::Review);
  const std::string empty = f.meeting(f.ana, Status::Review, "Vazia", "");
  const std::string archived = f.folder(f.ana, "Antiga", true);
  const std::string foreign = f.folder(f.bia, "Da Bia");
  const AppError no_folder = AppError::invalid("Escolha uma das suas pastas, ou crie uma.");
  const AppError empty_note = AppError::invalid("A nota está vazia. Escreva algo antes de publicar.");
  // Each case breaks one rule, or two to show which is checked first: an unknown folder with an
  // empty note reports the folder. Meetings of another owner and those being deleted both answer
  // "not found", not a conflict.
  const struct {
    const char* why;
    std::string meeting;
    std::string folder_id;
    std::string new_folder;
    AppError error;
  } cases[] = {
      {"no folder at all", review, "", "", no_folder},
      {"an unknown folder", review, "nope", "   ", no_folder},
      {"another owner's folder", review, foreign, "", no_folder},
      {"an archived folder by id", review, archived, "", no_folder},
      {"a name over 60 characters", review, "", std::string(61, 'x'),
       AppError::invalid("O nome da pasta passa de 60 caracteres.")},
      {"an empty note, no folder created", empty, "", "Nova", empty_note},
      {"the folder is checked before the emptiness", empty, "nope", "", no_folder},
      {"a meeting of another owner", f.meeting(f.bia, Status::Review), "", "Nova", AppError::not_found()},
      {"already published", f.meeting(f.ana, Status::Published), "", "Nova",
       AppError::conflict("A nota já está publicada.")},
      {"failed", f.meeting(f.ana, Status::Failed), "", "Nova",
       AppError::conflict("Não dá para passar de Precisa de atenção para Publicada.")},
      {"being deleted", f.meeting(f.ana, Status::Deleting), "", "Nova", AppError::not_found()},
  };
  // Counted after the table is built. Its initialisers create meetings but no folders, so the
  // number holds for the whole loop.
  const std::int64_t folders = f.folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_error(review::publish(f.t->store(), f.ana, c.meeting, c.folder_id, c.new_folder), c.error);
    // Matters above all where a new folder name came with a meeting that cannot be published: a
    // refusal must not leave that folder behind.
    EXPECT_EQ(f.folders(), folders);
    EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'note.published'"), 0);
  }
  // This meeting went through several of the refused calls and has neither moved nor had its note
  // published.
  EXPECT_EQ(f.status_of(review), "review");
  EXPECT_EQ(f.one("SELECT status FROM notes WHERE meeting_id = ?1", {review}).text(0), "draft");
}

TEST(Publish, IntoANewFolderNamedOnTheSpot) {
  Fixture f;
  const std::string id = f.meeting(f.ana, Status::Review, "Planejamento trimestral");
  // Gives the column a value, so that the NULL expected after publishing shows a reset.
  f.sql("UPDATE meetings SET status_detail = 'x' WHERE id = ?1", {id});
  const std::string chosen = f.folder(f.ana, "Escolhida");
  // Removes the row made at creation; one found after publishing must have been written by
  // publish.
  f.sql("DELETE FROM note_search");
  // Moves the clock off the creation time, so the stamps written by publish can be told from older
  // ones.
  f.t.clock->advance(1min);

  // Both a chosen folder and a name are given. The name is trimmed and its inner blanks and line
  // break become one space, which gives "Projetos novos".
  ASSERT_TRUE(review::publish(f.t->store(), f.ana, id, chosen, "  Projetos \n  novos "));

  auto folder = f.one("SELECT id, owner_id, created_at FROM folders WHERE name = 'Projetos novos'");
  EXPECT_EQ(folder.text(1), f.ana.id);
  EXPECT_EQ(folder.text(2), "2025-03-04T12:01:00.000Z");
  auto m = f.one("SELECT status, status_detail, folder_id, updated_at FROM meetings WHERE id = ?1", {id});
  EXPECT_EQ(m.text(0), "published");
  EXPECT_TRUE(m.is_null(1));
  EXPECT_EQ(m.text(2), folder.text(0)) << "the name decides, the chosen id is ignored";
  EXPECT_EQ(m.text(3), "2025-03-04T12:01:00.000Z");
  auto note = f.one("SELECT status, published_at, updated_at FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "published");
  EXPECT_EQ(note.text(1), "2025-03-04T12:01:00.000Z");
  EXPECT_EQ(note.text(2), "2025-03-04T12:01:00.000Z");
  // Searches by a word of the title through the full-text index, so the check covers the indexed
  // content as well as the presence of a row.
  EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1 AND title MATCH 'trimestral'", {id}), 1)
      << "search row rebuilt";
  auto audit =
      f.one("SELECT owner_id, meeting_id, detail, created_at FROM audit_events WHERE action = 'note.published'");
  EXPECT_EQ(audit.text(1), id);
  EXPECT_EQ(audit.text(2), "");
  EXPECT_EQ(audit.text(3), "2025-03-04T12:01:00.000Z");
}

TEST(Publish, WhichFolderTheNoteGoesInto) {
  Fixture f;
  const std::string chosen = f.folder(f.ana, "Escolhida");
  const std::string archived = f.folder(f.ana, "Arquivo", true);
  // The cases run in order and build on each other: the third creates "arquivo" and the fourth
  // must find it. An archived folder can be reached by its name, although its id is refused.
  const struct {
    const char* why;
    std::string folder_id;
    std::string new_folder;
    std::string expected;  // folder name
  } cases[] = {
      {"a blank name uses the chosen folder", chosen, " \t ", "Escolhida"},
      {"an archived folder is reused by its exact name", "", "Arquivo", "Arquivo"},
      {"another letter case makes a new folder", archived, "arquivo", "arquivo"},
      {"an existing name is reused, not created again", "", "arquivo", "arquivo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = f.meeting(f.ana, Status::Review);
    // The third case passes the archived folder's id as well and still succeeds, because a name
    // that is not blank takes the place of the id.
    ASSERT_TRUE(review::publish(f.t->store(), f.ana, id, c.folder_id, c.new_folder));
    EXPECT_EQ(f.one("SELECT f.name FROM meetings m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1", {id}).text(0),
              c.expected);
  }
  // Four publications leave three folders: the two made at the start and "arquivo", created once.
  EXPECT_EQ(f.count("SELECT count(*) FROM folders WHERE owner_id = ?1", {f.ana.id}), 3);
}

TEST(Publish, WhatCountsAsAnEmptyNote) {
  Fixture f;
  const std::string folder = f.folder(f.ana, "P");
  // Rough notes, a task or a section are each enough by themselves. The three meetings have one of
  // them each, so a check that missed one kind would refuse its meeting.
  const std::string rough_only = f.meeting(f.ana, Status::Review, "Só notas", "texto");
  EXPECT_TRUE(review::publish(f.t->store(), f.ana, rough_only, folder, ""));

  const std::string with_task = f.meeting(f.ana, Status::Review, "Tarefa", "");
  // The SELECT supplies the note's id and owner, which meetings::create chose and the test does
  // not know.
  f.sql(
      "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, position, updated_at) "
      "SELECT 'i1', id, meeting_id, owner_id, 'tarefa', 'manual', 0, ?2 FROM notes WHERE meeting_id = ?1",
      {with_task, kNow});
  EXPECT_TRUE(review::publish(f.t->store(), f.ana, with_task, folder, ""));

  const std::string with_section = f.meeting(f.ana, Status::Review, "Seção", "");
  f.sql(
      "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, body, position, origin, updated_at) "
      "SELECT 's1', id, meeting_id, owner_id, 'summary', 'texto', 0, 'manual', ?2 FROM notes WHERE meeting_id = ?1",
      {with_section, kNow});
  EXPECT_TRUE(review::publish(f.t->store(), f.ana, with_section, folder, ""));
}

TEST(Publish, ReopenAndPublishAgain) {
  Fixture f;
  const std::string id = f.meeting(f.ana, Status::Review);
  const std::string first = f.folder(f.ana, "Primeira");
  // Published before the clock moves, so the publication time is kNow; the check after reopening
  // relies on that.
  ASSERT_TRUE(review::publish(f.t->store(), f.ana, id, first, ""));

  f.t.clock->advance(1h);
  // A marker text that a rebuild of the search row would overwrite.
  f.sql("UPDATE note_search SET body = 'as it was' WHERE meeting_id = ?1", {id});
  ASSERT_TRUE(review::reopen(f.t->store(), f.ana, id));
  auto m = f.one("SELECT status, folder_id FROM meetings WHERE id = ?1", {id});
  EXPECT_EQ(m.text(0), "review");
  EXPECT_EQ(m.text(1), first) << "the folder stays";
  auto note = f.one("SELECT status, published_at, updated_at FROM notes WHERE meeting_id = ?1", {id});
  EXPECT_EQ(note.text(0), "draft");
  // Reopening changes the note's status and update time but not its publication time, so the two
  // stamps differ by the hour the clock was advanced.
  EXPECT_EQ(note.text(1), kNow) << "the last publication is kept";
  EXPECT_EQ(note.text(2), "2025-03-04T13:00:00.000Z");
  EXPECT_EQ(f.one("SELECT body FROM note_search WHERE meeting_id = ?1", {id}).text(0), "as it was")
      << "reopen leaves the search row alone";
  EXPECT_EQ(f.one("SELECT detail, created_at FROM audit_events WHERE action = 'note.reopened'").text(1),
            "2025-03-04T13:00:00.000Z");
  // The meeting is in review by now, and going from review to review is a conflict, not a silent
  // success.
  expect_error(review::reopen(f.t->store(), f.ana, id),
               AppError::conflict("Não dá para passar de Em revisão para Em revisão."));

  f.t.clock->advance(1h);
  // A second publication sets a new time and may move the note: the name given here replaces the
  // folder kept since the first one.
  ASSERT_TRUE(review::publish(f.t->store(), f.ana, id, "", "Segunda"));
  auto again = f.one(
      "SELECT n.published_at, f.name FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1",
      {id});
  EXPECT_EQ(again.text(0), "2025-03-04T14:00:00.000Z");
  EXPECT_EQ(again.text(1), "Segunda");
  // Both publications have their own event; the second does not replace the first.
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'note.published'"), 2);
}

TEST(Reopen, OnlyWhatTheStatusRulesAllow) {
  Fixture f;
  // Reopening is not limited to published meetings: a draft and a failed one may move to review as
  // well.
  for (Status s : {Status::Draft, Status::Failed}) {
    const std::string id = f.meeting(f.ana, s);
    EXPECT_TRUE(review::reopen(f.t->store(), f.ana, id)) << s.word();
  }
  expect_error(review::reopen(f.t->store(), f.ana, f.meeting(f.ana, Status::Processing)),
               AppError::conflict("Não dá para passar de Transcrevendo para Em revisão."));
  // The meeting is published and could be reopened by its owner, so the refusal comes from the
  // ownership alone.
  expect_error(review::reopen(f.t->store(), f.ana, f.meeting(f.bia, Status::Published)), AppError::not_found());
}

// ---- retry and notes only ----

TEST(Retry, RequeuesTheStepThatFailedLast) {
  Fixture f;
  const std::string id = f.meeting(f.ana, Status::Failed);
  // Three failed jobs with rising times. The retry takes the latest of the transcription and the
  // summary, here the summary of 11:30. The regeneration of 11:45 is later still but does not
  // count as a step.
  const std::string transcribe = f.job(id, "transcribe", "failed", "2025-03-04T11:00:00.000Z");
  const std::string summarize = f.job(id, "summarize", "failed", "2025-03-04T11:30:00.000Z");
  f.job(id, "regenerate", "failed", "2025-03-04T11:45:00.000Z");
  // The capture has the id that the jobs' payload names, and its audio chunk carries an error that
  // the retry must clear.
  f.sql(
      "INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, stopped_at) VALUES ('c1', ?1, "
      "?2, 'stopped', ?3, ?3, ?3)",
      {id, f.ana.id, kNow});
  f.sql(
      "INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, object_key, byte_len, sha256, "
      "content_type, uploaded_at, last_error) VALUES ('k1', 'c1', ?1, ?2, 0, 0, 'a/k1', 1, 'x', 'audio/wav', ?3, "
      "'ruim')",
      {id, f.ana.id, kNow});
  const std::int64_t jobs_before = f.count("SELECT count(*) FROM jobs");
  // Makes the new due time, 12:01, differ from the times stored before.
  f.t.clock->advance(1min);

  ASSERT_TRUE(review::retry(f.t->store(), f.t->wake, f.ana, id));

  auto job = f.one(
      "SELECT state, attempts, run_after, last_error, locked_at, updated_at, payload, max_attempts "
      "FROM jobs WHERE id = ?1",
      {summarize});
  EXPECT_EQ(job.text(0), "pending");
  // The count returns to 0 with the maximum still 5, so the job has its full number of attempts
  // again. Without this a job at five of five would have none left.
  EXPECT_EQ(job.i64(1), 0);
  EXPECT_EQ(job.text(2), "2025-03-04T12:01:00.000Z") << "due at once";
  EXPECT_TRUE(job.is_null(3));
  EXPECT_TRUE(job.is_null(4));
  EXPECT_EQ(job.text(5), "2025-03-04T12:01:00.000Z");
  // The payload must survive, since the requeued job still has to know which capture it works on.
  EXPECT_EQ(job.text(6), R"({"capture_id":"c1"})");
  EXPECT_EQ(job.i64(7), 5);
  // The older failure stays untouched; one retry requeues one job.
  EXPECT_EQ(f.one("SELECT state FROM jobs WHERE id = ?1", {transcribe}).text(0), "failed");
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs"), jobs_before) << "the same job, no new row";
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_chunks WHERE last_error IS NOT NULL"), 0);
  auto m = f.one("SELECT status, status_detail FROM meetings WHERE id = ?1", {id});
  EXPECT_EQ(m.text(0), "processing");
  EXPECT_EQ(m.text(1), "Na fila de novo.");
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'processing.retried' AND detail = ''"), 1);
  EXPECT_TRUE(f.t->wake.wait_for(0ms)) << "the worker is woken";

  // The claim takes the requeued job at once.
  auto claimed = jobs::claim(f.t->store());
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->id, summarize);

  // The older failed transcription is found next, but the meeting is queued already.
  expect_error(review::retry(f.t->store(), f.t->wake, f.ana, id), AppError::conflict("A transcrição já está na fila."));
}

TEST(Retry, Refusals) {
  Fixture f;
  // Meetings and jobs are combined so that the order of the checks shows. A failed job is looked
  // for first, and the meeting's status is judged after that.
  const std::string only_regenerate = f.meeting(f.ana, Status::Failed);
  f.job(only_regenerate, "regenerate", "failed", kNow);
  const std::string review_with_failed = f.meeting(f.ana, Status::Review);
  f.job(review_with_failed, "summarize", "failed", kNow);
  const std::string processing = f.meeting(f.ana, Status::Processing);
  f.job(processing, "transcribe", "failed", kNow);
  const std::string retried = f.meeting(f.ana, Status::Failed);
  f.job(retried, "summarize", "failed", kNow);
  ASSERT_TRUE(review::retry(f.t->store(), f.t->wake, f.ana, retried));
  // Takes the wake-up of the successful retry. The check at the end of the test can then show that
  // the refused calls sent none.
  ASSERT_TRUE(f.t->wake.wait_for(0ms));
  // Two meetings are in processing but get different answers. One still has a failed job and is
  // told that it is queued already. The other was just retried, so its single job is pending and
  // no failed step is found.
  const struct {
    const char* why;
    std::string meeting;
    AppError error;
  } cases[] = {
      {"a failed regeneration is not a step to retry", only_regenerate,
       AppError::conflict("Não há etapa falha para tentar de novo.")},
      {"review with no failed job", f.meeting(f.ana, Status::Review),
       AppError::conflict("Não há etapa falha para tentar de novo.")},
      {"review with a failed job", review_with_failed,
       AppError::conflict("Não dá para passar de Em revisão para Transcrevendo.")},
      {"already processing", processing, AppError::conflict("A transcrição já está na fila.")},
      {"retried twice in a row", retried, AppError::conflict("Não há etapa falha para tentar de novo.")},
      {"another owner's meeting", f.meeting(f.bia, Status::Failed), AppError::not_found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_error(review::retry(f.t->store(), f.t->wake, f.ana, c.meeting), c.error);
  }
  // The one job that is not failed is the one requeued before the loop.
  EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE state <> 'failed'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE action = 'processing.retried'"), 1);
  EXPECT_FALSE(f.t->wake.wait_for(0ms));
}

TEST(KeepNotesOnly, MovesAFailedMeetingToReviewWithItsNotes) {
  Fixture f;
  const std::string id = f.meeting(f.ana, Status::Failed, "Sem resumo", "");
  f.job(id, "transcribe", "failed", kNow);
  // Sets the note to "empty" so that the change to "draft" can be seen; the helper had already
  // made it a draft.
  f.sql("UPDATE notes SET status = 'empty' WHERE meeting_id = ?1", {id});
  // Moves the meeting on without touching the queue, unlike a retry: the failed job is kept as a
  // record and the reason is written into the status detail.
  ASSERT_TRUE(review::keep_notes_only(f.t->store(), f.ana, id));
  auto m = f.one("SELECT status, status_detail FROM meetings WHERE id = ?1", {id});
  EXPECT_EQ(m.text(0), "review");
  EXPECT_EQ(m.text(1), "Sem resumo: a transcrição falhou e você seguiu só com as notas.");
  EXPECT_EQ(f.one("SELECT status FROM notes WHERE meeting_id = ?1", {id}).text(0), "draft");
  EXPECT_EQ(f.one("SELECT state FROM jobs").text(0), "failed") << "the failed job stays failed";
  // The creation event comes from the helper and is left out of the count; this step itself writes
  // no event.
  EXPECT_EQ(f.count("SELECT count(*) FROM audit_events WHERE meeting_id = ?1 AND action <> 'meeting.created'", {id}),
            0);
  // With empty rough notes the note cannot be published yet.
  expect_error(review::publish(f.t->store(), f.ana, id, "", "Pasta"),
               AppError::invalid("A nota está vazia. Escreva algo antes de publicar."));

  expect_error(review::keep_notes_only(f.t->store(), f.ana, f.meeting(f.ana, Status::Processing)),
               AppError::conflict("Não dá para passar de Transcrevendo para Em revisão."));
  // The first call already moved the meeting to review, so repeating it is a conflict.
  expect_error(review::keep_notes_only(f.t->store(), f.ana, id),
               AppError::conflict("Não dá para passar de Em revisão para Em revisão."));
}

// ---- deletion confirmation ----

TEST(DeleteConfirmation, TheTitleMustBeTypedExactly) {
  Fixture f;
  const AppError wrong = AppError::invalid("Digite o título exatamente como aparece para confirmar.");
  // Blanks at the ends are dropped and inner runs of blanks, tabs and line breaks count as one
  // space on comparison. Letter case and a missing letter still make a difference.
  const struct {
    const char* typed;
    bool accepted;
  } cases[] = {
      {"Weekly sync", true},  {"  Weekly    sync  ", true}, {"Weekly\n\tsync", true},
      {"weekly sync", false}, {"Weekly syn", false},        {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new meeting for each case, as an accepted one is on its way to deletion and could not
    // serve again.
    const std::string id = f.meeting(f.ana, Status::Review, "Weekly sync");
    auto r = review::delete_meeting(f.t->store(), f.t->wake, f.ana, id, c.typed);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().display();
      // The call itself only marks the meeting and queues a job; the row is still there to be read
      // afterwards.
      EXPECT_EQ(f.status_of(id), "deleting");
      // Waiting also takes the signal, so the next accepted case has to raise its own.
      EXPECT_TRUE(f.t->wake.wait_for(0ms));
      // The key is made from the meeting's id, which ties the deletion job to this one meeting.
      EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE idempotency_key = 'delete:' || ?1", {id}), 1);
    } else {
      expect_error(r, wrong);
      EXPECT_EQ(f.status_of(id), "review");
      EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE meeting_id = ?1", {id}), 0);
      // A refusal leaves the note findable: the search row made at creation is still there.
      EXPECT_EQ(f.count("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id}), 1);
    }
  }
}

TEST(DeleteConfirmation, ByStatus) {
  Fixture f;
  // A meeting in processing may be deleted too, without waiting for its transcription to end.
  for (Status s : {Status::Draft, Status::Processing, Status::Failed, Status::Review, Status::Published}) {
    const std::string id = f.meeting(f.ana, s);
    EXPECT_TRUE(review::delete_meeting(f.t->store(), f.t->wake, f.ana, id, "Weekly sync")) << s.word();
  }
  // The title is right, so the refusal comes from the status alone: a recording must be stopped
  // first.
  const std::string live = f.meeting(f.ana, Status::Live);
  expect_error(review::delete_meeting(f.t->store(), f.t->wake, f.ana, live, "Weekly sync"),
               AppError::conflict("Pare a gravação antes de apagar."));
  EXPECT_EQ(f.status_of(live), "live");
  expect_error(review::delete_meeting(f.t->store(), f.t->wake, f.ana, f.meeting(f.bia, Status::Review), "Weekly sync"),
               AppError::not_found());
  // Once deletion has begun the meeting counts as gone, so a second request gets the same answer
  // as one for another owner's meeting.
  const std::string deleting = f.meeting(f.ana, Status::Deleting);
  expect_error(review::delete_meeting(f.t->store(), f.t->wake, f.ana, deleting, "Weekly sync"), AppError::not_found());
}

}  // namespace
