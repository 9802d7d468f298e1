// The Google and Microsoft sign-in: the start that sends the browser to the provider and the
// provider's return. Both end on the connections page. The request log keeps the path only, so
// the code and state of the return never reach a log line.
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "routes/meeting_forms.hpp"

using app::App;

namespace http {

namespace {

Response post_calendar_oauth(App& app, Request& req);
Response get_oauth_callback(App& app, Request& req);

}  // namespace

void oauth_routes(Rows& t) {
  t.post_form("/calendar/connections/oauth/{provider}", post_calendar_oauth);
  t.get("/oauth/{provider}/callback", get_oauth_callback, {"state", "code", "error"});
}

namespace {

constexpr std::string_view kCancelled = "A conexão foi cancelada. Nada foi salvo.";
constexpr std::uint32_t kStartsPerWindow = 10;
constexpr std::int64_t kStartWindowSecs = 600;

// POST /calendar/connections/oauth/{provider}: 303 to the provider's sign-in page; the limits and
// a provider that is not configured on the connections page; everything else through fail().
Response post_calendar_oauth(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, req.field("csrf")); !csrf)
    return fail(&*session, req, csrf.error());
  auto start = [&]() -> base::Result<std::string> {
    TRY_VOID(app.limiter.check("calendar-oauth:" + session->id, kStartsPerWindow, kStartWindowSecs, app.now()));
    return calendars::oauth_start(app.calendars(), *session, req.param("provider"));
  };
  base::Result<std::string> address = start();
  if (address) return redirect(*address);
  return connections_refusal(app, *session, req, address.error());
}

// GET /oauth/{provider}/callback (state, code, error): 303 to "/calendar/connections?ok=calendar";
// a cancelled sign-in and every failure of the return on the connections page.
Response get_oauth_callback(App& app, Request& req) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  const std::string& provider = req.param("provider");
  if (provider != "google" && provider != "microsoft") return fail(&*session, req, base::AppError::not_found());
  if (req.q("error")) return render_connections(app, *session, req, std::nullopt, kCancelled, 400);
  auto done = calendars::oauth_callback(app.calendars(), *session, provider, req.q("code").value_or(""),
                                        req.q("state").value_or(""));
  if (done) return redirect("/calendar/connections?ok=calendar");
  log_if_internal(req, done.error());
  return render_connections(app, *session, req, std::nullopt, done.error().display(), status_of(done.error().kind()));
}

}  // namespace

}  // namespace http
