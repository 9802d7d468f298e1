// The agenda page and the import of an agenda event as a meeting.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "domain/percent.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/agenda_page.hpp"

using app::App;
using base::ErrorKind;

namespace http {

namespace {

Response get_calendar(App& app, Request& req);
Response post_calendar_import(App& app, Request& req);

}  // namespace

void calendar_routes(Rows& t) {
  t.get("/calendar", get_calendar, {"view", "date", "event", "ok"});
  t.post_form("/calendar/import", post_calendar_import);
}

namespace {

// Longest selected item id taken from the query, in bytes.
constexpr std::size_t kMaxEventId = 800;

// The agenda page of the view and date (today when none), answered with `status` (200 when
// outside 100..999), which becomes 502 when a 200 page could not read the agenda.
Response render_calendar(App& app, const Request& req, const core::Session& session, calendar_ui::View view,
                         std::optional<calendars::Date> date, std::optional<std::string> selected,
                         std::optional<std::string> flash, std::optional<std::string> error, int status) {
  const auto zone = domain::time::zone_or_utc(session.timezone);
  const auto now = app.now();
  const calendars::Date today = calendar_ui::local_day(now, zone);
  const calendars::Date shown = date.value_or(today);
  const auto [first, last] = calendar_ui::range(view, shown);

  std::expected<calendars::Agenda, std::string> agenda;
  if (auto read = calendars::agenda(app.calendars(), session, first, last)) {
    agenda = std::move(*read);
  } else {
    log_if_internal(req, read.error());
    agenda = std::unexpected(read.error().display());
  }
  auto live = banner(app, session);

  calendar_ui::PageInput input;
  input.session = &session;
  input.banner = live ? &*live : nullptr;
  input.selected = std::move(selected);
  input.flash = std::move(flash);
  input.error = std::move(error);
  input.agenda = &agenda;
  input.date = shown;
  input.today = today;
  input.now = now;
  input.view = view;

  int code = status >= 100 && status <= 999 ? status : 200;
  if (!agenda && code == 200) code = 502;
  return Response::html(code, calendar_ui::page(input));
}

// GET /calendar (query view, date, event, ok).
Response get_calendar(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    std::optional<std::string> selected = req.q("event");
    if (selected && selected->size() > kMaxEventId) selected.reset();
    std::optional<std::string> flash;
    if (auto text = flash_text(req.q("ok"))) flash = std::string(*text);
    const auto view_text = req.q("view");
    const auto date_text = req.q("date");
    return render_calendar(app, req, session, calendar_ui::view_of(view_text), calendar_ui::date_of(date_text),
                           std::move(selected), std::move(flash), std::nullopt, 200);
  });
}

// POST /calendar/import (csrf, event_id, date): 303 to the meeting with "imported", never JSON;
// invalid input and conflicts draw the agenda's list from the posted date around the message.
Response post_calendar_import(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  const std::string date = form_text(req, "date");
  auto id = calendars::import_event(app.calendars(), *session, form_text(req, "event_id"), date);
  if (id) return redirect(fmt::format("/meetings/{}?ok=imported", domain::percent::form_encode(*id)));
  const ErrorKind kind = id.error().kind();
  if (kind == ErrorKind::Invalid || kind == ErrorKind::Conflict)
    return render_calendar(app, req, *session, calendar_ui::View::List, calendars::day_of(date), std::nullopt,
                           std::nullopt, id.error().display(), status_of(kind));
  return fail(&*session, req, id.error());
}

}  // namespace

}  // namespace http
