// The home page, the meeting page and the meeting forms outside recording and review.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "notes/review.hpp"
#include "routes/meeting_forms.hpp"
#include "search/search.hpp"
#include "ui/frame.hpp"
#include "ui/home_page.hpp"

using app::App;
using base::ErrorKind;
using base::Result;
using core::Session;

namespace http {

namespace {

Response home(App& app, Request& req);
Kept home_from_memory(App& app, const Request& req);
Response post_meetings(App& app, Request& req);
Response meeting_page(App& app, Request& req);
Response post_meeting_details(App& app, Request& req);
Response post_attendee_add(App& app, Request& req);
Response post_attendee_consent(App& app, Request& req);
Response post_attendee_delete(App& app, Request& req);
Response post_rough_notes(App& app, Request& req);
Response post_finish(App& app, Request& req);
Response post_archive(App& app, Request& req);
Response post_follow_on(App& app, Request& req);

}  // namespace

void meetings_routes(Rows& t) {
  t.get("/", home, {"folder", "archived", "ok"}, home_from_memory);
  t.post_form("/meetings", post_meetings);
  t.get("/meetings/{id}", meeting_page, {"ok", "q"});
  t.post_form("/meetings/{id}/details", post_meeting_details);
  t.post_form("/meetings/{id}/attendees", post_attendee_add);
  t.post_form("/meetings/{id}/attendees/{aid}/consent", post_attendee_consent);
  t.post_form("/meetings/{id}/attendees/{aid}/delete", post_attendee_delete);
  t.post_form("/meetings/{id}/notes", post_rough_notes, router::text_form_limit(meetings::kRoughNotesChars));
  t.post_form("/meetings/{id}/finish", post_finish);
  t.post_form("/meetings/{id}/archive", post_archive);
  t.post_form("/meetings/{id}/next", post_follow_on);
}

namespace {

constexpr std::size_t kTodayItems = 8;
// What a page kept costs besides its body: its headers.
constexpr std::size_t kPageHeadersCost = 512;

// Of today's items (calendars::todays_items), those that the cards do not show already: timed, not
// over, not the owner's own notes; by start, at most eight.
std::vector<calendars::Shown> rest_of_today(const std::vector<calendars::Shown>& items, domain::time::Instant now) {
  std::vector<calendars::Shown> out;
  for (const calendars::Shown& item : items) {
    if (out.size() == kTodayItems) break;
    if (item.event.ends_at > now) out.push_back(item);
  }
  return out;
}

// The view of the home a request asks for: its folder (none for all) and archived view, and the
// flash of its `ok`.
struct HomeView {
  std::optional<std::string> folder;
  bool archived = false;
  std::optional<std::string> flash;
};

HomeView home_view(const Request& req) {
  HomeView view{req.q("folder"), req.q("archived").has_value(), std::nullopt};
  if (view.folder && view.folder->empty()) view.folder.reset();
  if (auto text = flash_text(req.q("ok"))) view.flash = std::string(*text);
  return view;
}

// The name the plain home page drawn for a session's view is kept under (kept::Memory): the hash
// of the session's token, then the view, the folder counted so that no two views share a name.
std::string home_page_name(std::string_view token, const HomeView& view) {
  const std::string_view folder = view.folder ? std::string_view(*view.folder) : std::string_view();
  return fmt::format("page:/:{}:{}:{}:{}:{}", crypto::sha256_hex(token), view.archived ? 1 : 0, folder.size(), folder,
                     view.flash.value_or(""));
}

// What a page drawn for a session's view is kept as: its name, and what it holds by so far (the
// session's read).
struct KeepAs {
  std::string name;
  kept::Basis from;
};

// The home page of the view with its data, folder and template choices, today's agenda (plain view
// only), banner, flash and error, answered with `status` (200 when outside 100..999); `refill` is
// a refused new-note form drawn again. A plain page (no banner, form or error) is kept `as` (when
// given) by what it was drawn from, until it would be drawn otherwise (ui::home_redrawn_at).
Response render_home(App& app, const Session& session, HomeView view, std::optional<std::string> error, int status,
                     const ui::Refill* refill = nullptr, KeepAs* as = nullptr) {
  kept::Basis* from = as ? &as->from : nullptr;
  auto data = meetings::home(app.store(), session.id, view.folder, view.archived, from);
  if (!data) {
    int code = status_of(data.error().kind());
    return Response::html(code, ui::error_page(&session, static_cast<std::uint16_t>(code), data.error().display()));
  }
  const auto lists = review::owner_choices(app.store(), session.id, from);
  auto now = app.now();
  const auto viewer = domain::time::zone_or_utc(session.timezone);
  std::shared_ptr<const std::vector<calendars::Shown>> todays;
  if (!view.folder && !view.archived) todays = calendars::todays_items(app.calendars(), session, now, from);
  auto live = capture::banner(app.store(), session.id, now, from);
  const ui::HomeLists cards = ui::home_lists(**data, viewer, now);

  const std::vector<calendars::Shown> today = todays ? rest_of_today(*todays, now) : std::vector<calendars::Shown>{};
  ui::HomeContext context{lists->folders, lists->templates, today, view.folder, view.archived, refill};
  Response res =
      Response::html(status >= 100 && status <= 999 ? status : 200,
                     ui::home(session, live ? &*live : nullptr, **data, cards, context, now, view.flash, error));
  if (!as || live || refill || error || status != 200) return res;
  as->from.until(ui::home_redrawn_at(now, viewer, todays ? std::span(*todays) : std::span<const calendars::Shown>()));
  const std::size_t cost = res.body.size() + kPageHeadersCost;
  return *app.kept().keep(std::move(as->name), session.id, std::move(as->from),
                          std::make_shared<const Response>(std::move(res)), cost);
}

// GET / (query folder, archived, ok): the home page of the view, kept for the session's view.
Response home(App& app, Request& req) {
  KeepAs as;
  auto session = current(app, req, &as.from);
  if (!session) return fail(nullptr, req, session.error());
  const HomeView view = home_view(req);
  if (auto token = token_from(req.headers)) as.name = home_page_name(*token, view);
  return render_home(app, *session, view, std::nullopt, 200, nullptr, as.name.empty() ? nullptr : &as);
}

// GET / from memory (on the I/O thread): the plain page as last drawn for the session's view,
// while all it was drawn from holds (render_home keeps it); otherwise `home` runs.
Kept home_from_memory(App& app, const Request& req) {
  auto token = token_from(req.headers);
  if (!token) return nullptr;
  return app.kept().find<Response>(home_page_name(*token, home_view(req)));
}

// GET /meetings/{id} (query q, ok): the meeting page by its status, with the flash of `ok` and
// the search terms of `q` (marked on the published note).
Response meeting_page(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    const std::vector<std::string> terms = search::terms_of(req.q("q").value_or(""));
    std::optional<std::string> flash;
    if (auto text = flash_text(req.q("ok"))) flash = std::string(*text);
    return render_meeting(app, session, req, req.param("id"), terms, flash, std::nullopt, std::nullopt, 200);
  });
}

// POST /meetings: 303 to the new meeting with "created", never JSON; invalid input and conflicts
// render the home page again with the message and 422 or 409, the form holding what was typed.
Response post_meetings(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  meetings::NewMeeting form{form_text(req, "title"), form_text(req, "agenda"), form_text(req, "starts_local"),
                            form_text(req, "template_id"), form_text(req, "folder_id")};
  auto id = meetings::create(app.store(), *session, form);
  if (id) return redirect(fmt::format("/meetings/{}?ok=created", *id));
  ErrorKind kind = id.error().kind();
  if (kind == ErrorKind::Invalid || kind == ErrorKind::Conflict) {
    const ui::Refill refill =
        refill_of(req, id.error(), [&](const Request&) { return meetings::field_in_error(form); });
    return render_home(app, *session, HomeView{}, id.error().display(), status_of(kind), &refill);
  }
  return fail(&*session, req, id.error());
}

// POST /meetings/{id}/details (title, agenda, starts_local, template_id): "saved".
Response post_meeting_details(App& app, Request& req) {
  return meeting_form(
      app, req, "saved",
      [&](const Session& s, const std::string& id) {
        meetings::Details form{form_text(req, "title"), form_text(req, "agenda"), form_text(req, "starts_local"),
                               form_text(req, "template_id")};
        return meetings::update_details(app.store(), s, id, form);
      },
      [](const Request& r) {
        return meetings::field_in_error({form_text(r, "title"), form_text(r, "agenda"), {}, {}, {}});
      });
}

// POST /meetings/{id}/attendees (name, email, consent checkbox): "attendee", back at the participants.
Response post_attendee_add(App& app, Request& req) {
  return meeting_form(
      app, req, {"attendee", "att-h"},
      [&](const Session& s, const std::string& id) {
        return meetings::add_attendee(app.store(), s, id, form_text(req, "name"), form_text(req, "email"),
                                      checked(req, "consent"));
      },
      [](const Request& r) { return meetings::attendee_field_in_error(form_text(r, "name"), form_text(r, "email")); });
}

// POST /meetings/{id}/attendees/{aid}/consent (consent checkbox): "consent", back at the participants.
Response post_attendee_consent(App& app, Request& req) {
  return meeting_form(app, req, {"consent", "att-h"}, [&](const Session& s, const std::string& id) {
    return meetings::set_attendee_consent(app.store(), s, id, req.param("aid"), checked(req, "consent"));
  });
}

// POST /meetings/{id}/attendees/{aid}/delete: "saved", back at the participants.
Response post_attendee_delete(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "att-h"}, [&](const Session& s, const std::string& id) {
    return meetings::remove_attendee(app.store(), s, id, req.param("aid"));
  });
}

// POST /meetings/{id}/notes (revision, rough_notes): "saved", back at the notes; the JSON answer
// is {"revision": the new revision, "saved_at": the instant}.
Response post_rough_notes(App& app, Request& req) {
  const Landing landing{"saved", "notes-h"};
  return meeting_post(app, req, landing, [&](const Session& s, const std::string& id) -> Result<std::string> {
    auto revision = TRY(meetings::save_rough_notes(app.store(), s, id, form_text(req, "rough_notes"),
                                                   domain::text::parse_signed(form_text(req, "revision"))));
    // The instant has one fixed ASCII form, so it needs no JSON escaping.
    return fmt::format(R"({{"revision":{},"saved_at":"{}"}})", revision, app.now_stamp());
  });
}

// POST /meetings/{id}/finish: "saved".
Response post_finish(App& app, Request& req) {
  return meeting_form(app, req, "saved", [&](const Session& s, const std::string& id) {
    return meetings::finish_without_recording(app.store(), s, id);
  });
}

// POST /meetings/{id}/archive (archived checkbox; absent unarchives): "archived".
Response post_archive(App& app, Request& req) {
  return meeting_form(app, req, "archived", [&](const Session& s, const std::string& id) {
    return meetings::set_archived(app.store(), s, id, checked(req, "archived"));
  });
}

// POST /meetings/{id}/next: 303 to the new meeting with "created-next" whatever the Accept header;
// every failure goes to fail(), never back to the source meeting's page.
Response post_follow_on(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  auto id = meetings::follow_on(app.store(), *session, req.param("id"));
  if (!id) return fail(&*session, req, id.error());
  return redirect(fmt::format("/meetings/{}?ok=created-next", *id));
}

}  // namespace

}  // namespace http
