// The ways out of the review of a meeting: publish, reopen, retry, keep the notes, delete.
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "core/auth.hpp"
#include "notes/finish.hpp"
#include "notes/review.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/published_page.hpp"

using app::App;
using base::ErrorKind;
using core::Session;

namespace http {

namespace {

Response post_publish(App& app, Request& req);
Response post_reopen(App& app, Request& req);
Response post_retry(App& app, Request& req);
Response post_keep_notes(App& app, Request& req);
Response confirm_delete_page(App& app, Request& req);
Response post_meeting_delete(App& app, Request& req);

}  // namespace

void finish_routes(Rows& t) {
  t.post_form("/meetings/{id}/publish", post_publish);
  t.post_form("/meetings/{id}/reopen", post_reopen);
  t.post_form("/meetings/{id}/retry", post_retry);
  t.post_form("/meetings/{id}/keep-notes", post_keep_notes);
  t.get("/meetings/{id}/delete", confirm_delete_page);
  t.post_form("/meetings/{id}/delete", post_meeting_delete);
}

namespace {

// POST /meetings/{id}/publish (folder_id, new_folder): "published".
Response post_publish(App& app, Request& req) {
  return meeting_form(app, req, "published", [&](const Session& s, const std::string& id) {
    return review::publish(app.store(), s, id, form_text(req, "folder_id"), form_text(req, "new_folder"));
  });
}

// POST /meetings/{id}/reopen: "reopened".
Response post_reopen(App& app, Request& req) {
  return meeting_form(app, req, "reopened",
                      [&](const Session& s, const std::string& id) { return review::reopen(app.store(), s, id); });
}

// POST /meetings/{id}/retry: "retrying".
Response post_retry(App& app, Request& req) {
  return meeting_form(app, req, "retrying", [&](const Session& s, const std::string& id) {
    return review::retry(app.store(), app.wake, s, id);
  });
}

// POST /meetings/{id}/keep-notes: "saved".
Response post_keep_notes(App& app, Request& req) {
  return meeting_form(app, req, "saved", [&](const Session& s, const std::string& id) {
    return review::keep_notes_only(app.store(), s, id);
  });
}

// GET /meetings/{id}/delete: the confirmation page; a live meeting answers its meeting page with
// "Pare a gravação antes de apagar." and 409.
Response confirm_delete_page(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> base::Result<Response> {
    const std::string& id = req.param("id");
    auto page = TRY(review::page(app.store(), session, id));
    if (page.meeting.status == core::MeetingStatus::Live)
      return render_meeting(app, session, req, id, {}, std::nullopt, std::string("Pare a gravação antes de apagar."),
                            std::nullopt, 409);
    auto live = banner(app, session);
    return Response::html(200, ui::confirm_delete(session, live ? &*live : nullptr, page, std::nullopt));
  });
}

// POST /meetings/{id}/delete (confirm_title): 303 to "/?ok=deleted" whatever the Accept header; a
// refusal of the invalid or conflict kind answers the confirmation page again with the message.
Response post_meeting_delete(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  const std::string& id = req.param("id");
  auto done = review::delete_meeting(app.store(), app.wake, *session, id, form_text(req, "confirm_title"));
  if (done) return redirect("/?ok=deleted");
  const ErrorKind kind = done.error().kind();
  if (kind != ErrorKind::Invalid && kind != ErrorKind::Conflict) return fail(&*session, req, done.error());
  auto page = review::page(app.store(), *session, id);
  if (!page) return fail(&*session, req, page.error());
  auto live = banner(app, *session);
  return Response::html(status_of(kind), ui::confirm_delete(*session, live ? &*live : nullptr, *page,
                                                            std::string_view(done.error().display())));
}

}  // namespace

}  // namespace http
