// The task page and its actions (done, reopen, snooze) and the two task feeds.
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "notes/export.hpp"
#include "notes/tasks.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/tasks_page.hpp"

using app::App;
using base::Result;
using core::Session;

namespace http {

namespace {

Response get_tasks(App& app, Request& req);
Response post_task_done(App& app, Request& req);
Response post_task_reopen(App& app, Request& req);
Response post_task_snooze(App& app, Request& req);
Response get_tasks_ics(App& app, Request& req);
Response get_tasks_csv(App& app, Request& req);

// The fragment of the page section the posting row stands in (the form's `secao`), so that the
// page comes back where the person was; empty for a section the page does not have.
std::string back_to_row(const Request& req) {
  return ui::task_section_fragment(form_text(req, std::string(ui::kTaskSectionField)));
}

}  // namespace

void tasks_routes(Rows& t) {
  t.get("/actions", get_tasks, {"pessoa", "ok"});
  t.get("/actions.ics", get_tasks_ics);
  t.get("/actions.csv", get_tasks_csv);
  t.post_form("/actions/{aid}/done", post_task_done);
  t.post_form("/actions/{aid}/reopen", post_task_reopen);
  t.post_form("/actions/{aid}/snooze", post_task_snooze);
}

Response task_done(App& app, const Request& req, std::string_view item_id, bool done) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  if (auto changed = tasks::set_done(app.store(), *session, item_id, done); !changed)
    return fail(&*session, req, changed.error());
  if (req.wants_json()) return Response::json(200, std::string(kOkJson));
  return redirect((done ? "/actions?ok=task-done" : "/actions?ok=task-reopened") + back_to_row(req));
}

namespace {

// GET /actions (query pessoa, ok): the open tasks, filtered on the page by the trimmed `pessoa`,
// and the ones completed in the last seven days.
Response get_tasks(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    auto open = TRY(tasks::open(app.store(), session, app.now()));
    auto done = TRY(tasks::recently_done(app.store(), session, app.now()));
    auto live = banner(app, session);
    std::optional<std::string> person;
    if (auto p = req.q("pessoa")) {
      std::string trimmed(domain::text::trim(*p));
      if (!trimmed.empty()) person = std::move(trimmed);
    }
    return Response::html(200,
                          ui::tasks(session, live ? &*live : nullptr, open, done, person, flash_text(req.q("ok"))));
  });
}

// POST /actions/{aid}/done: {"ok":true} or 303 to "/actions?ok=task-done".
Response post_task_done(App& app, Request& req) { return task_done(app, req, req.param("aid"), true); }

// POST /actions/{aid}/reopen: {"ok":true} or 303 to "/actions?ok=task-reopened".
Response post_task_reopen(App& app, Request& req) { return task_done(app, req, req.param("aid"), false); }

// POST /actions/{aid}/snooze (para "amanha" or "semana"): {"due":"YYYY-MM-DD","ok":true} or 303
// to "/actions?ok=task-snoozed", or "task-unchanged" when the date stayed where it was.
Response post_task_snooze(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  auto snoozed = tasks::snooze(app.store(), *session, req.param("aid"), form_text(req, "para"), app.now());
  if (!snoozed) return fail(&*session, req, snoozed.error());
  if (!req.wants_json())
    return redirect(std::string(snoozed->moved ? "/actions?ok=task-snoozed" : "/actions?ok=task-unchanged") +
                    back_to_row(req));
  const nlohmann::json body = {{"due", tasks::date_text(snoozed->due)}, {"ok", true}};
  return Response::json(200, body.dump());
}

// GET /actions.ics: the calendar of the dated open tasks. Writes no audit row.
Response get_tasks_ics(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    auto open = TRY(tasks::open(app.store(), session, app.now()));
    return download("text/calendar; charset=utf-8", "tarefas-tallyroom.ics", tasks::calendar(open, app.now()));
  });
}

// GET /actions.csv: the sheet of every open task, with the audit row "note.exported" /
// "tasks-csv"; the file goes out even when that row cannot be written.
Response get_tasks_csv(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    auto open = TRY(tasks::open(app.store(), session, app.now()));
    const auto rows = tasks::sheet(open);
    {
      const std::string now = app.now_stamp();
      auto conn = app.conn();
      conn.changes(kept::Key::account(session.id));
      if (auto audited = app::audit(conn, session.id, std::nullopt, "note.exported", "tasks-csv", now); !audited)
        logging::warn("tallyroom::http", "export audit failed", {{"error", audited.error().detail()}}, &req.spans);
    }
    return csv_download("tarefas-tallyroom.csv", exports::csv(rows));
  });
}

}  // namespace

}  // namespace http
