/*
 * Runs the form posts of a meeting page from request to answer and draws the page they start from.
 * A post goes through meeting_form or straight into meeting_post, which checks session and CSRF
 * before it calls the operation handed in by the route. Success becomes JSON or a redirect, while
 * a refusal the user can correct goes through refill_of into render_meeting, which loads the
 * meeting afresh and picks the page by its status.
 */
#include "routes/meeting_forms.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "domain/percent.hpp"
#include "ui/frame.hpp"
#include "ui/meeting_page.hpp"
#include "ui/published_page.hpp"
#include "ui/review_page.hpp"
#include "workspace/people.hpp"

using app::App;
using base::ErrorKind;
using base::Result;
using core::MeetingStatus;
using core::Session;

namespace http {

std::optional<capture::LiveBanner> banner(App& app, const Session& session) {
  return capture::banner(app.store(), session.id, app.now());
}

review::ActionForm action_form(const std::map<std::string, std::string>& form) {
  auto text = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  return review::ActionForm{text("body"), text("assignee_id"), text("due"), checked(form, "done")};
}

ui::Refill refill_of(const Request& req, const base::AppError& refusal, const FieldInError& field) {
  std::string focus = refusal.field();
  // An empty std::function throws when called, so `field` is tested first; with neither source the
  // focus stays empty.
  if (focus.empty() && field) focus = field(req);
  // The refill points at the request's form and does not copy it, so it must not outlive `req`.
  return ui::Refill{req.path, &req.form, std::move(focus), refusal.display()};
}

// Not every argument reaches every page: `terms` goes only to the published note, `rough_notes`
// only to the live page, and `refill` to all but the published note, which shows just the error
// text.
Response render_meeting(App& app, const Session& session, const Request& req, std::string_view meeting_id,
                        std::span<const std::string> terms, std::optional<std::string> flash,
                        std::optional<std::string> error, std::optional<std::string> rough_notes, int status,
                        const ui::Refill* refill) {
  auto page = review::page(app.store(), session, meeting_id);
  if (!page) return fail(&session, req, page.error());
  auto live = banner(app, session);
  const capture::LiveBanner* shown = live ? &*live : nullptr;
  // A 422 passes through unchanged, while 0 or 1000 becomes 200.
  const int code = status >= 100 && status <= 999 ? status : 200;
  std::optional<std::string_view> ok;
  if (flash) ok = *flash;
  std::optional<std::string_view> err;
  if (error) err = *error;
  switch (page->meeting.status) {
    case MeetingStatus::Draft:
    case MeetingStatus::Live: {
      // Earlier meetings with the same people; a failure only leaves the panel out.
      auto history = people::history(app.store(), session, meeting_id);
      if (!history) log_if_internal(req, history.error());
      ui::LivePage live_page;
      live_page.snapshot = &*page;
      if (history) live_page.history = &*history;
      live_page.chunk_seconds = app.config.chunk_seconds;
      live_page.refill = refill;
      std::optional<std::string_view> notes;
      if (rough_notes) notes = *rough_notes;
      return Response::html(code, ui::live(session, shown, live_page, ok, err, notes, app.now()));
    }
    case MeetingStatus::Processing:
    case MeetingStatus::Failed:
    case MeetingStatus::Review:
      return Response::html(code, ui::review(session, shown, *page, app.now(), ok, err, refill));
    case MeetingStatus::Published:
      return Response::html(code, ui::published(session, shown, *page, terms, ok, err, app.now()));
    // Leaves the switch for the not-found answer below, so a meeting being deleted looks like one
    // that does not exist.
    case MeetingStatus::Deleting: break;
  }
  return fail(&session, req, base::AppError::not_found());
}

Response meeting_post(App& app, Request& req, const Landing& landing,
                      const std::function<Result<std::string>(const Session&, const std::string& meeting_id)>& op,
                      const FieldInError& field) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  // Checked before `op` runs, so a post with a bad token changes nothing.
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  const std::string& id = req.param("id");
  auto json = op(*session, id);
  if (!json) {
    const ErrorKind kind = json.error().kind();
    if ((kind == ErrorKind::Invalid || kind == ErrorKind::Conflict) && !req.wants_json()) {
      const ui::Refill refill = refill_of(req, json.error(), field);
      // If this fresh load fails, its failure is the answer and the refusal's text is not shown.
      return render_meeting(app, *session, req, id, {}, std::nullopt, json.error().display(), req.field("rough_notes"),
                            status_of(kind), &refill);
    }
    return fail(&*session, req, json.error());
  }
  if (req.wants_json()) return Response::json(200, *json);
  // With flash "saved" and section "notes-h" the target ends in "?ok=saved#notes-h". The flash key
  // is inserted as it stands, so it must need no encoding.
  std::string target = fmt::format("/meetings/{}?ok={}", domain::percent::form_encode(id), landing.flash);
  if (!landing.section.empty()) target += fmt::format("#{}", domain::percent::uri_encode(landing.section));
  return redirect(target);
}

Response meeting_form(App& app, Request& req, const Landing& landing,
                      const std::function<Result<void>(const Session&, const std::string& meeting_id)>& op,
                      const FieldInError& field) {
  return meeting_post(
      app, req, landing,
      [&](const Session& s, const std::string& id) -> Result<std::string> {
        // A failure returns here and reaches meeting_post's refusal handling unchanged.
        TRY_VOID(op(s, id));
        return std::string(kOkJson);
      },
      field);
}

}  // namespace http
