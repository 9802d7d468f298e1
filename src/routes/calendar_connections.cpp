// The connections page and its forms: adding a feed or CalDAV account, saving, hiding, refreshing
// and removing a connection, asking the host app to add an account, and the two old addresses
// under /settings/calendar.
#include <fmt/format.h>

#include "app/app.hpp"
#include "calendars/add.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "domain/authz.hpp"
#include "routes/areas.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/connections_page.hpp"
#include "ui/frame.hpp"

using app::App;
using base::ErrorKind;
using base::Result;
using core::Session;

namespace http {

namespace {

Response get_calendar_connections(App& app, Request& req);
Response post_calendar_connections(App& app, Request& req);
Response post_calendar_connection(App& app, Request& req);
Response post_calendar_visible(App& app, Request& req);
Response post_calendar_refresh(App& app, Request& req);
Response post_calendar_delete(App& app, Request& req);
Response post_calendar_host(App& app, Request& req);
Response to_connections(App& app, Request& req);

// Adds per user and window, for the add form and the host app's connect call.
constexpr std::uint32_t kFormLimit = 10;
constexpr std::int64_t kFormWindowSecs = 600;

}  // namespace

void calendar_connections_routes(Rows& t) {
  t.get("/calendar/connections", get_calendar_connections, {"ok"});
  t.post_form("/calendar/connections", post_calendar_connections);
  t.post_form("/calendar/connections/{cid}", post_calendar_connection);
  t.post_form("/calendar/connections/{cid}/visible", post_calendar_visible);
  t.post_form("/calendar/connections/{cid}/refresh", post_calendar_refresh);
  t.post_form("/calendar/connections/{cid}/delete", post_calendar_delete);
  t.post_form("/calendar/connections/host/{provider}", post_calendar_host);
  // The old settings forms read nothing of the request: no session, no token, no body.
  t.add(router::Route{"POST", "/settings/calendar/connect", router::Body::None, router::kDefaultLimit, std::nullopt,
                      t.bind(to_connections), router::Place{router::Runs::IoThread}});
  t.add(router::Route{"POST", "/settings/calendar/disconnect", router::Body::None, router::kDefaultLimit, std::nullopt,
                      t.bind(to_connections), router::Place{router::Runs::IoThread}});
}

Response render_connections(App& app, const Session& session, const Request& req, std::optional<std::string_view> ok,
                            std::optional<std::string_view> error, int status, const ui::Refill* refused) {
  auto list = calendars::list(app.calendars(), session);
  if (!list) return fail(&session, req, list.error());
  auto live = banner(app, session);
  const bool host_mode = app.calendar.bridge.has_value();
  const bool google = app.config.google_client_id && app.config.google_client_secret;
  const bool microsoft = app.config.microsoft_client_id.has_value();
  return Response::html(status >= 100 && status <= 999 ? status : 200,
                        calendar_ui::connections(session, live ? &*live : nullptr, *list, host_mode, google, microsoft,
                                                 ok, error, refused));
}

Response connections_refusal(App& app, const Session& session, const Request& req, const base::AppError& error) {
  const ErrorKind kind = error.kind();
  if (kind != ErrorKind::Invalid && kind != ErrorKind::Conflict && kind != ErrorKind::TooManyRequests)
    return fail(&session, req, error);
  // The add form that posted comes back in its card with what was typed (the password never).
  const ui::Refill refused = refill_of(req, error);
  return render_connections(app, session, req, std::nullopt, error.display(), status_of(kind), &refused);
}

namespace {

// The shape of every connection form: session, CSRF, the operation, then 303 to `location`; a
// refusal goes through connections_refusal.
Response connection_form(App& app, Request& req, const std::function<Result<void>(const Session&)>& op,
                         std::string_view location) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  if (auto done = op(*session); !done) return connections_refusal(app, *session, req, done.error());
  return redirect(location);
}

// The visibility form's way back: an agenda address of the form's `back`, else the agenda.
std::string back_to_agenda(const Request& req) {
  std::string back = domain::authz::safe_next(form_text(req, "back"));
  if (back.size() > 8 && back.starts_with("/calendar")) return back;
  return "/calendar";
}

// GET /calendar/connections (ok): the page, with the flash of `ok`.
Response get_calendar_connections(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  return render_connections(app, *session, req, flash_text(req.q("ok")), std::nullopt, 200);
}

// POST /calendar/connections (kind, label, address, username, password): 303 to
// "/calendar/connections?ok=calendar". Ten adds per user in 600 seconds, refused ones included.
Response post_calendar_connections(App& app, Request& req) {
  const calendars::NewConnection form{form_text(req, "kind"), form_text(req, "label"), form_text(req, "address"),
                                      form_text(req, "username"), form_text(req, "password")};
  return connection_form(
      app, req,
      [&](const Session& s) -> Result<void> {
        TRY_VOID(app.limiter.check(fmt::format("calendar-add:{}", s.id), kFormLimit, kFormWindowSecs, app.now()));
        TRY(calendars::add_connection(app.calendars(), s, form));
        return {};
      },
      "/calendar/connections?ok=calendar");
}

// POST /calendar/connections/{cid} (label, color, visible): "calendar-saved".
Response post_calendar_connection(App& app, Request& req) {
  return connection_form(
      app, req,
      [&](const Session& s) {
        return calendars::update(app.store(), s, req.param("cid"), form_text(req, "label"), form_text(req, "color"),
                                 checked(req, "visible"));
      },
      "/calendar/connections?ok=calendar-saved");
}

// POST /calendar/connections/{cid}/visible (visible, back): back to the agenda view in `back`.
Response post_calendar_visible(App& app, Request& req) {
  const std::string back = back_to_agenda(req);
  return connection_form(
      app, req,
      [&](const Session& s) {
        return calendars::set_visible(app.store(), s, req.param("cid"), checked(req, "visible"));
      },
      back);
}

// POST /calendar/connections/{cid}/refresh: drops the connection's cached reads, so the next agenda
// asks its provider again; "calendar-refreshed".
Response post_calendar_refresh(App& app, Request& req) {
  return connection_form(
      app, req,
      [&](const Session& s) -> Result<void> {
        TRY(calendars::get(app.store(), s, req.param("cid")));
        calendars::forget(app.calendars(), req.param("cid"));
        return {};
      },
      "/calendar/connections?ok=calendar-refreshed");
}

// POST /calendar/connections/{cid}/delete: "disconnected"; a built-in connection is refused.
Response post_calendar_delete(App& app, Request& req) {
  return connection_form(
      app, req, [&](const Session& s) { return calendars::remove(app.calendars(), s, req.param("cid")); },
      "/calendar/connections?ok=disconnected");
}

// POST /calendar/connections/host/{provider}: asks the host app to add a Google ("google") or
// Microsoft ("microsoft") account; "host-connect". Ten calls per user in 600 seconds; without the
// host bridge, and for any other provider, 404.
Response post_calendar_host(App& app, Request& req) {
  return connection_form(
      app, req,
      [&](const Session& s) -> Result<void> {
        TRY_VOID(app.limiter.check(fmt::format("calendar-host:{}", s.id), kFormLimit, kFormWindowSecs, app.now()));
        return calendars::connect_host(app.calendars(), req.param("provider"));
      },
      "/calendar/connections?ok=host-connect");
}

// POST /settings/calendar/connect and /settings/calendar/disconnect: the connections page.
Response to_connections(App&, Request&) { return redirect("/calendar/connections"); }

}  // namespace

}  // namespace http
