// The settings page and its forms: preferences, folders, note templates, the retry of a stuck
// deletion, and the archive of all notes or of one folder.
#include "routes/areas.hpp"

#include <functional>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "core/disk.hpp"
#include "notes/export_archive.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/frame.hpp"
#include "ui/settings_page.hpp"
#include "upkeep/backups.hpp"
#include "upkeep/deletion.hpp"
#include "workspace/settings.hpp"

using app::App;
using base::ErrorKind;
using base::Result;
using core::Session;

namespace http {

namespace {

Response settings_page(App& app, Request& req);
Response post_preferences(App& app, Request& req);
Response post_folder_add(App& app, Request& req);
Response post_folder_rename(App& app, Request& req);
Response post_folder_archive(App& app, Request& req);
Response post_template_add(App& app, Request& req);
Response post_template_edit(App& app, Request& req);
Response post_template_delete(App& app, Request& req);
Response post_deletion_retry(App& app, Request& req);
Response export_tar(App& app, Request& req);

}  // namespace

void settings_routes(Rows& t) {
  t.get("/settings", settings_page, {"ok"});
  t.post_form("/settings/preferences", post_preferences);
  t.post_form("/settings/folders", post_folder_add);
  t.post_form("/settings/folders/{fid}", post_folder_rename);
  t.post_form("/settings/folders/{fid}/archive", post_folder_archive);
  t.post_form("/settings/templates", post_template_add);
  t.post_form("/settings/templates/{tid}", post_template_edit);
  t.post_form("/settings/templates/{tid}/delete", post_template_delete);
  t.post_form("/settings/deletions/{jid}/retry", post_deletion_retry);
  t.get("/settings/export.tar", export_tar, {"folder"});
}

Response render_settings(App& app, const Session& session, const Request& req, std::optional<std::string> flash,
                         std::optional<std::string> error, int status, const ui::Refill* refill) {
  auto overview = settings::overview(app.store(), session);
  if (!overview) return fail(&session, req, overview.error());
  auto live = banner(app, session);
  const disk::Status disk =
      disk::status(app.database, app.config.data_dir, *app.disk, backups::list(app.config.data_dir));
  std::optional<std::string_view> ok;
  if (flash) ok = *flash;
  std::optional<std::string_view> err;
  if (error) err = *error;
  return Response::html(status >= 100 && status <= 999 ? status : 200,
                        ui::settings(app.config, disk, session, live ? &*live : nullptr, *overview, ok, err, refill));
}

namespace {

// The one shape of a settings form: session, CSRF, the operation, then 303 to
// "/settings?ok=settings". An invalid-input or conflict refusal draws the settings page around its
// text with 422 or 409 (HTML whatever the Accept header), the refused form holding what was
// posted with the focus on the field `field` names; every other failure goes to fail().
Response settings_form(App& app, Request& req, const std::function<Result<void>(const Session&)>& op,
                       const FieldInError& field = {}) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  auto done = op(*session);
  if (done) return redirect("/settings?ok=settings");
  const ErrorKind kind = done.error().kind();
  if (kind != ErrorKind::Invalid && kind != ErrorKind::Conflict) return fail(&*session, req, done.error());
  // The other forms show what is stored now, so the session is read again.
  auto again = current(app, req.headers);
  const ui::Refill refill = refill_of(req, done.error(), field);
  return render_settings(app, again ? *again : *session, req, std::nullopt, done.error().display(), status_of(kind),
                         &refill);
}

// GET /settings (ok): the page with the flash of `ok`.
Response settings_page(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    std::optional<std::string> flash;
    if (auto text = flash_text(req.q("ok"))) flash = std::string(*text);
    return render_settings(app, session, req, std::move(flash), std::nullopt, 200);
  });
}

// POST /settings/preferences (timezone, delete_audio, retention_days).
Response post_preferences(App& app, Request& req) {
  return settings_form(
      app, req,
      [&](const Session& s) {
        return settings::save_preferences(app.store(), s, form_text(req, "timezone"), checked(req, "delete_audio"),
                                          form_text(req, "retention_days"));
      },
      [](const Request& r) {
        return settings::preferences_field_in_error(form_text(r, "timezone"), form_text(r, "retention_days"));
      });
}

// POST /settings/folders (name).
Response post_folder_add(App& app, Request& req) {
  return settings_form(
      app, req, [&](const Session& s) { return settings::create_folder(app.store(), s, form_text(req, "name")); });
}

// POST /settings/folders/{fid} (name).
Response post_folder_rename(App& app, Request& req) {
  return settings_form(app, req, [&](const Session& s) {
    return settings::rename_folder(app.store(), s, req.param("fid"), form_text(req, "name"));
  });
}

// POST /settings/folders/{fid}/archive (archived: "1" archives, anything else unarchives).
Response post_folder_archive(App& app, Request& req) {
  return settings_form(app, req, [&](const Session& s) {
    return settings::archive_folder(app.store(), s, req.param("fid"), checked(req, "archived"));
  });
}

std::string_view template_field(const Request& r) {
  return settings::template_field_in_error(form_text(r, "name"), form_text(r, "sections"));
}

// POST /settings/templates (name, sections).
Response post_template_add(App& app, Request& req) {
  return settings_form(
      app, req,
      [&](const Session& s) {
        return settings::save_template(app.store(), s, std::nullopt, form_text(req, "name"),
                                       form_text(req, "sections"));
      },
      template_field);
}

// POST /settings/templates/{tid} (name, sections).
Response post_template_edit(App& app, Request& req) {
  return settings_form(
      app, req,
      [&](const Session& s) {
        return settings::save_template(app.store(), s, std::string_view(req.param("tid")), form_text(req, "name"),
                                       form_text(req, "sections"));
      },
      template_field);
}

// POST /settings/templates/{tid}/delete.
Response post_template_delete(App& app, Request& req) {
  return settings_form(app, req,
                       [&](const Session& s) { return settings::delete_template(app.store(), s, req.param("tid")); });
}

// POST /settings/deletions/{jid}/retry: the owner's failed deletion job back in the queue.
Response post_deletion_retry(App& app, Request& req) {
  return settings_form(
      app, req, [&](const Session& s) { return jobs::retry_deletion(app.store(), app.wake, s.id, req.param("jid")); });
}

// GET /settings/export.tar (folder): the archive of all notes, or of one folder when `folder` is
// given and not empty, with the audit row "note.exported" ("archive" or "archive-folder"). The
// download goes out even when the row cannot be written; the failure is logged.
Response export_tar(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    const std::optional<std::string> folder = req.q("folder");
    std::optional<std::string_view> folder_id;
    if (folder && !folder->empty()) folder_id = *folder;
    auto archive = TRY(exports::archive_of(app.store(), session, folder_id));
    const std::string now = app.now_stamp();
    {
      auto conn = app.conn();
      conn.changes(kept::Key::account(session.id));
      if (auto audited = app::audit(conn, session.id, std::nullopt, "note.exported",
                                    folder_id ? "archive-folder" : "archive", now);
          !audited)
        logging::warn("tallyroom::http", "export audit failed", {{"error", audited.error().detail()}}, &req.spans);
    }
    return download("application/x-tar", archive.name, std::move(archive.text));
  });
}

}  // namespace

}  // namespace http
