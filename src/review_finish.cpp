/*
 * Takes a meeting through its final steps: publishing into a folder, reopening, retrying a failed
 * job, keeping only the notes, or deleting. The functions in review share one shape: take one
 * timestamp, then the connection, begin a transaction, load the meeting by the session's user id,
 * and write, with the commit last so that an early return commits nothing. Retry and delete also
 * notify app.wake once the commit succeeded. The http functions below them pass form fields in and
 * turn results into pages or redirects.
 */
#include "review_finish.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>

#include "db.hpp"
#include "deletion.hpp"
#include "domain/text.hpp"
#include "review.hpp"
#include "search.hpp"
#include "ui.hpp"

namespace review {

namespace {

constexpr std::string_view kNoFolder = "Escolha uma das suas pastas, ou crie uma.";
constexpr std::string_view kEmptyNote = "A nota está vazia. Escreva algo antes de publicar.";
constexpr std::string_view kNoFailedStep = "Não há etapa falha para tentar de novo.";
constexpr std::string_view kWrongTitle = "Digite o título exatamente como aparece para confirmar.";
// This text and the next are stored as the meeting's status detail; the four above are returned as
// errors.
constexpr std::string_view kRetryDetail = "Na fila de novo.";
constexpr std::string_view kNotesOnlyDetail = "Sem resumo: a transcrição falhou e você seguiu só com as notas.";

// The folder the note goes into, created when a new name asks for it.
Result<std::string> chosen_folder(db::Connection& c, std::string_view owner_id, std::string_view folder_id,
                                  const std::string& name, std::string_view now) {
  // A non-empty name wins over folder_id, which is then ignored. Only without a name must
  // folder_id match a folder of this owner that is not archived; an id that is unknown, archived
  // or someone else's gets the same refusal.
  if (name.empty()) {
    auto row = TRY(c.query_opt("SELECT id FROM folders WHERE id = ?1 AND owner_id = ?2 AND archived_at IS NULL",
                               {folder_id, owner_id}));
    if (!row) return std::unexpected(AppError::invalid(std::string(kNoFolder)));
    return row->text(0);
  }
  TRY(domain::text::limit(name, "O nome da pasta", 60));
  // A name the owner already uses gives back that folder's id, so publishing twice with the same
  // new name does not insert a second folder.
  auto row = TRY(c.query_opt("SELECT id FROM folders WHERE owner_id = ?1 AND name = ?2", {owner_id, name}));
  if (row) return row->text(0);
  std::string id = app::new_id();
  TRY(c.execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, ?3, ?4)",
                {id, owner_id, name, now}));
  return id;
}

}  // namespace

// Files the note and marks both the meeting and its notes as published, in one transaction. A
// failure at any step before the commit leaves meeting, notes, folder and audit uncommitted
// together.
Result<void> publish(App& app, const Session& session, std::string_view meeting_id, std::string_view folder_id,
                     std::string_view new_folder) {
  const std::string now = app.now_stamp();
  const std::string name = domain::text::line(new_folder);
  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(*conn, session.id, meeting_id));
  // This may insert a folder before the emptiness check below. The insert belongs to the same
  // transaction, so a refused empty note does not commit a new folder.
  const std::string folder = TRY(chosen_folder(*conn, session.id, folder_id, name, now));
  // Adds up what the note contains: sections, action items, and notes rows whose rough_notes is
  // neither empty nor NULL. With no sections, two action items and one written notes row the sum
  // is 3 and publishing goes on; only a sum of 0 is refused.
  const std::int64_t parts = TRY(conn->query_one(
      "SELECT (SELECT count(*) FROM note_sections WHERE meeting_id = ?1)"
      " + (SELECT count(*) FROM action_items WHERE meeting_id = ?1)"
      " + (SELECT count(*) FROM notes WHERE meeting_id = ?1 AND rough_notes <> '')",
      {m.id})).i64(0);
  if (parts == 0) return std::unexpected(AppError::invalid(std::string(kEmptyNote)));
  TRY_VOID(app::set_status(*conn, m, MeetingStatus::Published, false, std::nullopt, now));
  TRY(conn->execute("UPDATE meetings SET folder_id = ?1 WHERE id = ?2 AND owner_id = ?3", {folder, m.id, session.id}));
  // Both columns take the same stamp through ?1, so publishing again after a reopen replaces the
  // earlier published_at.
  TRY(conn->execute("UPDATE notes SET status = 'published', published_at = ?1, updated_at = ?1 WHERE meeting_id = ?2",
                    {now, m.id}));
  // Runs on the same connection before the commit, so an error from reindexing also stops the
  // publication.
  TRY_VOID(search::reindex(*conn, m.id));
  TRY_VOID(app::audit(*conn, session.id, m.id, "note.published", "", now));
  return tx.commit();
}

// Puts the meeting back to review and its notes back to draft. The update leaves published_at and
// the meeting's folder_id as they were.
Result<void> reopen(App& app, const Session& session, std::string_view meeting_id) {
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(*conn, session.id, meeting_id));
  TRY_VOID(app::set_status(*conn, m, MeetingStatus::Review, false, std::nullopt, now));
  TRY(conn->execute("UPDATE notes SET status = 'draft', updated_at = ?1 WHERE meeting_id = ?2", {now, m.id}));
  TRY_VOID(app::audit(*conn, session.id, m.id, "note.reopened", "", now));
  return tx.commit();
}

// Queues a failed job again by resetting its existing row instead of inserting a new one, and
// shows the meeting as processing meanwhile.
Result<void> retry(App& app, const Session& session, std::string_view meeting_id) {
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(*conn, session.id, meeting_id));
  // Takes only the failed job updated last. If transcribe failed at 10:00 and summarize at 10:05,
  // summarize is the one reset and the transcribe row stays failed. Without a failed job the call
  // ends in a conflict before anything is written.
  auto job = TRY(conn->query_opt(
      "SELECT id FROM jobs WHERE owner_id = ?1 AND meeting_id = ?2 AND kind IN ('transcribe', 'summarize') "
      "AND state = 'failed' ORDER BY updated_at DESC LIMIT 1",
      {session.id, m.id}));
  if (!job) return std::unexpected(AppError::conflict(std::string(kNoFailedStep)));
  TRY_VOID(app::set_status(*conn, m, MeetingStatus::Processing, false, std::string(kRetryDetail), now));
  // Setting attempts to 0 gives the job a fresh count, and run_after equal to now makes it due at
  // once. The old error and lock stamp are cleared so the row carries nothing over from the failed
  // run.
  TRY(conn->execute(
      "UPDATE jobs SET state = 'pending', attempts = 0, run_after = ?1, last_error = NULL, locked_at = NULL, "
      "updated_at = ?1 WHERE id = ?2",
      {now, job->text(0)}));
  TRY(conn->execute("UPDATE audio_chunks SET last_error = NULL WHERE meeting_id = ?1", {m.id}));
  TRY_VOID(app::audit(*conn, session.id, m.id, "processing.retried", "", now));
  TRY_VOID(tx.commit());
  // Notified only after the commit succeeded, so the job is already pending when the worker looks
  // for it.
  app.wake.notify();
  return {};
}

// Gives up on the failed step: the meeting moves to review with a detail saying there is no
// summary, and the notes become a draft. It leaves job rows alone and does not notify the worker.
Result<void> keep_notes_only(App& app, const Session& session, std::string_view meeting_id) {
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(*conn, session.id, meeting_id));
  TRY_VOID(app::set_status(*conn, m, MeetingStatus::Review, false, std::string(kNotesOnlyDetail), now));
  TRY(conn->execute("UPDATE notes SET status = 'draft', updated_at = ?1 WHERE meeting_id = ?2", {now, m.id}));
  return tx.commit();
}

Result<void> delete_meeting(App& app, const Session& session, std::string_view meeting_id,
                            std::string_view typed_title) {
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const Meeting m = TRY(app::meeting_for(*conn, session.id, meeting_id));
  // The typed title goes through text::line first and must then equal the stored title exactly.
  // The check precedes the deletion request, so a mismatch requests nothing.
  if (domain::text::line(typed_title) != m.title) return std::unexpected(AppError::invalid(std::string(kWrongTitle)));
  TRY_VOID(jobs::request_deletion(*conn, m, false, now));
  TRY_VOID(tx.commit());
  app.wake.notify();
  return {};
}

}  // namespace review

namespace http {

namespace {

}  // namespace

// Renders the meeting with the search terms from q, and a flash message only when flash_text knows
// the code in ok.
Response meeting_page(App& app, Request& req) {
  auto session = current(app, req.headers);
  if (!session) return fail(nullptr, req, session.error());
  const std::vector<std::string> terms = search::terms_of(req.q("q").value_or(""));
  std::optional<std::string> flash;
  if (auto text = flash_text(req.q("ok"))) flash = std::string(*text);
  return render_meeting(app, *session, req, req.param("id"), terms, flash, std::nullopt, std::nullopt, 200);
}

// Sends both folder fields on unchanged; review::publish decides which of them counts.
Response post_publish(App& app, Request& req) {
  return meeting_form(app, req, "published", [&](const Session& s, const std::string& id) {
    return review::publish(app, s, id, form_text(req, "folder_id"), form_text(req, "new_folder"));
  });
}

Response post_reopen(App& app, Request& req) {
  return meeting_form(app, req, "reopened", [&](const Session& s, const std::string& id) {
    return review::reopen(app, s, id);
  });
}

Response post_retry(App& app, Request& req) {
  return meeting_form(app, req, "retrying", [&](const Session& s, const std::string& id) {
    return review::retry(app, s, id);
  });
}

Response post_keep_notes(App& app, Request& req) {
  return meeting_form(app, req, "saved", [&](const Session& s, const std::string& id) {
    return review::keep_notes_only(app, s, id);
  });
}

Response confirm_delete_page(App& app, Request& req) {
  auto session = current(app, req.headers);
  if (!session) return fail(nullptr, req, session.error());
  const std::string& id = req.param("id");
  auto page = review::page(app, *session, id);
  if (!page) return fail(&*session, req, page.error());
  // A meeting still being recorded gets its own page with a 409 and the request to stop first,
  // instead of the confirmation form.
  if (page->meeting.status == MeetingStatus::Live)
    return render_meeting(app, *session, req, id, {}, std::nullopt, std::string("Pare a gravação antes de apagar."),
                          std::nullopt, 409);
  auto live = banner(app, *session);
  return Response::html(200, ui::confirm_delete(*session, live ? &*live : nullptr, *page, std::nullopt));
}

Response post_meeting_delete(App& app, Request& req) {
  auto session = current(app, req.headers);
  if (!session) return fail(nullptr, req, session.error());
  // The CSRF check must come before delete_meeting, because that call commits the deletion
  // request.
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  const std::string& id = req.param("id");
  auto done = review::delete_meeting(app, *session, id, form_text(req, "confirm_title"));
  if (done) return redirect("/?ok=deleted");
  const ErrorKind kind = done.error().kind();
  // Invalid, such as a wrong title, and Conflict show the confirmation page again with the message
  // and matching status, so the user can correct the entry. Other kinds go to the general failure
  // answer.
  if (kind != ErrorKind::Invalid && kind != ErrorKind::Conflict) return fail(&*session, req, done.error());
  auto page = review::page(app, *session, id);
  if (!page) return fail(&*session, req, page.error());
  auto live = banner(app, *session);
  return Response::html(status_of(kind), ui::confirm_delete(*session, live ? &*live : nullptr, *page,
                                                            std::string_view(done.error().display())));
}

}  // namespace http
