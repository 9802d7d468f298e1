/*
 * Changes a meeting together with the rows that depend on it: its note, its failed job, its
 * folder, its search row. Each operation loads the meeting by its owner inside the transaction, so
 * the checks and the writes see the same state, and any early return skips the commit. Status
 * moves go through app::set_status with the meeting as just loaded. retry and delete_meeting wake
 * the worker only after their commit.
 */
#include "notes/finish.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>

#include "core/notifier.hpp"
#include "core/store.hpp"
#include "domain/text.hpp"
#include "notes/review.hpp"
#include "search/search.hpp"
#include "store/db.hpp"
#include "upkeep/deletion.hpp"

using base::AppError;
using base::Result;
using core::Meeting;
using core::MeetingStatus;
using core::Session;
using core::Store;

namespace review {

namespace {

constexpr std::string_view kNoFolder = "Escolha uma das suas pastas, ou crie uma.";
constexpr std::string_view kEmptyNote = "A nota está vazia. Escreva algo antes de publicar.";
constexpr std::string_view kNoFailedStep = "Não há etapa falha para tentar de novo.";
constexpr std::string_view kWrongTitle = "Digite o título exatamente como aparece para confirmar.";
constexpr std::string_view kRetryDetail = "Na fila de novo.";
constexpr std::string_view kNotesOnlyDetail = "Sem resumo: a transcrição falhou e você seguiu só com as notas.";

// The folder the note goes into, created when a new name asks for it.
Result<std::string> chosen_folder(db::Connection& c, std::string_view owner_id, std::string_view folder_id,
                                  const std::string& name, std::string_view now) {
  // A name that is not empty wins and `folder_id` is then ignored. The owner is part of the query,
  // so another user's folder is refused just like one that does not exist.
  if (name.empty()) {
    auto row = TRY(c.query_opt("SELECT id FROM folders WHERE id = ?1 AND owner_id = ?2 AND archived_at IS NULL",
                               {folder_id, owner_id}));
    if (!row) return std::unexpected(AppError::invalid(std::string(kNoFolder)));
    return row->text(0);
  }
  TRY(domain::text::limit(name, "O nome da pasta", 60));
  // Reusing a folder of the same name keeps a second publish under that name from making a twin.
  auto row = TRY(c.query_opt("SELECT id FROM folders WHERE owner_id = ?1 AND name = ?2", {owner_id, name}));
  if (row) return row->text(0);
  std::string id = app::new_id();
  // Runs in publish's transaction, so a folder made here does not outlive a later refusal, such as
  // the one for an empty note.
  TRY(c.execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, ?3, ?4)",
                {id, owner_id, name, now}));
  return id;
}

}  // namespace

Result<void> publish(Store store, const Session& session, std::string_view meeting_id, std::string_view folder_id,
                     std::string_view new_folder) {
  const std::string now = store.now_stamp();
  const std::string name = domain::text::line(new_folder);
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  const std::string folder = TRY(chosen_folder(*conn, session.id, folder_id, name, now));
  // Adds three counts, so any one kind of content is enough: no sections, one action item and
  // empty rough notes give 1 and pass. Rough notes of spaces alone still count, as only the empty
  // text is left out.
  const std::int64_t parts =
      TRY(conn->query_one("SELECT (SELECT count(*) FROM note_sections WHERE meeting_id = ?1)"
                          " + (SELECT count(*) FROM action_items WHERE meeting_id = ?1)"
                          " + (SELECT count(*) FROM notes WHERE meeting_id = ?1 AND rough_notes <> '')",
                          {m.id}))
          .i64(0);
  if (parts == 0) return std::unexpected(AppError::invalid(std::string(kEmptyNote)));
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Published, false, std::nullopt, now));
  TRY(conn->execute("UPDATE meetings SET folder_id = ?1 WHERE id = ?2 AND owner_id = ?3", {folder, m.id, session.id}));
  // Publishing again after a reopen overwrites published_at, which reopen had left at the earlier
  // time.
  TRY(conn->execute("UPDATE notes SET status = 'published', published_at = ?1, updated_at = ?1 WHERE meeting_id = ?2",
                    {now, m.id}));
  // Comes after the updates and before the commit, so the search row and the published note appear
  // together or not at all.
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(app::audit(conn, session.id, m.id, "note.published", "", now));
  return tx.commit();
}

Result<void> reopen(Store store, const Session& session, std::string_view meeting_id) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  // The meeting and its note each have a status of their own; both must move in this transaction,
  // or a meeting in review would keep a published note.
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Review, false, std::nullopt, now));
  TRY(conn->execute("UPDATE notes SET status = 'draft', updated_at = ?1 WHERE meeting_id = ?2", {now, m.id}));
  TRY_VOID(app::audit(conn, session.id, m.id, "note.reopened", "", now));
  return tx.commit();
}

Result<void> retry(Store store, core::Notifier& wake, const Session& session, std::string_view meeting_id) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  // Takes just the newest failure: with a transcription that failed at 10:00 and a summary that
  // failed at 10:05, the summary is retried. Failed jobs of other kinds are not considered.
  auto job = TRY(conn->query_opt(
      "SELECT id FROM jobs WHERE owner_id = ?1 AND meeting_id = ?2 AND kind IN ('transcribe', 'summarize') "
      "AND state = 'failed' ORDER BY updated_at DESC LIMIT 1",
      {session.id, m.id}));
  if (!job) return std::unexpected(AppError::conflict(std::string(kNoFailedStep)));
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Processing, false, std::string(kRetryDetail), now));
  // Updates the existing row rather than adding a job, so whatever else the job was created with
  // is kept.
  TRY(conn->execute(
      "UPDATE jobs SET state = 'pending', attempts = 0, run_after = ?1, last_error = NULL, locked_at = NULL, "
      "updated_at = ?1 WHERE id = ?2",
      {now, job->text(0)}));
  // Covers every chunk of the meeting, even when the job being retried is the summary.
  TRY(conn->execute("UPDATE audio_chunks SET last_error = NULL WHERE meeting_id = ?1", {m.id}));
  TRY_VOID(app::audit(conn, session.id, m.id, "processing.retried", "", now));
  TRY_VOID(tx.commit());
  // Must follow the commit: a worker woken earlier could look for work, find no pending job and go
  // idle again.
  wake.notify();
  return {};
}

Result<void> keep_notes_only(Store store, const Session& session, std::string_view meeting_id) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  // The statements here leave the failed job's row alone; what changes is the meeting, its detail
  // text and the note.
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Review, false, std::string(kNotesOnlyDetail), now));
  TRY(conn->execute("UPDATE notes SET status = 'draft', updated_at = ?1 WHERE meeting_id = ?2", {now, m.id}));
  return tx.commit();
}

Result<void> delete_meeting(Store store, core::Notifier& wake, const Session& session, std::string_view meeting_id,
                            std::string_view typed_title) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(conn, session.id, meeting_id));
  // Tested before anything is requested. Letter case counts: "ata" does not confirm a meeting
  // titled "Ata".
  if (domain::text::line(typed_title) != m.title) return std::unexpected(AppError::invalid(std::string(kWrongTitle)));
  // This transaction records the request; the worker is woken for it once the commit has made it
  // visible.
  TRY_VOID(jobs::request_deletion(store, conn, m, false, now));
  TRY_VOID(tx.commit());
  wake.notify();
  return {};
}

}  // namespace review
