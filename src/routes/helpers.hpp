// What every route body shares above the wire: the session of the request, the CSRF check, the
// session cookie, the one answer of an error and the not-found page, and the flash messages.
// They belong to the routes (they read the database and draw pages), not to the HTTP types below
// them (http.hpp), whose namespace they keep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/kept.hpp"
#include "web/http.hpp"

namespace app {
struct App;
}  // namespace app
namespace core {
struct Session;
}  // namespace core

namespace http {

// ---- session, CSRF check, session cookie ----

// The session of the request's cookie: Unauthenticated without a token, else auth::session.
// A session found makes its user the owner of the running fiber's work (fiber::set_owner). `on`,
// when given, gains what the answer holds by (kept::Basis).
base::Result<core::Session> current(app::App& app, const Headers& headers, kept::Basis* on = nullptr);
// The session of the request, read once: as the server found it while it counted the request's
// owner (owner_of), else as current(app, req.headers) reads it.
base::Result<core::Session> current(app::App& app, const Request& req, kept::Basis* on = nullptr);

// Whose the request's routes are (router::Whose): the user of the session its cookie holds;
// nothing without a cookie, or when it resolves to no session. What the lookup found is kept in
// the request for current().
std::optional<std::string> owner_of(app::App& app, Request& req);

// The Set-Cookie value for the session token: "tr_session={}; Path=/; HttpOnly; SameSite=Lax;
// Max-Age={}", with "; Secure" when the public URL begins with "https://".
std::string session_cookie(const app::App& app, std::string_view token, std::int64_t max_age);

// The name of the device cookie, which a successful login leaves on the browser (auth.hpp).
inline constexpr std::string_view DEVICE_COOKIE = "tr_device";

// The Set-Cookie value for the device cookie: sent back to the login form only, never to a page
// of another site: "tr_device={}; Path=/login; HttpOnly; SameSite=Strict; Max-Age={}", with
// "; Secure" as the session cookie.
std::string device_cookie(const app::App& app, std::string_view value);

// The device cookie the request carries, when it has one.
std::optional<std::string> device_from(const Headers& headers);

// Who sent the request (http::client_of), believing X-Forwarded-For only from the proxies the
// configuration names.
Client client_of(const app::App& app, const Request& req);

// The refusal of a form that fails the Origin test or the CSRF check (check_csrf), and of a login
// or sign-up from another origin.
inline constexpr std::string_view kFormExpired = "Este formulário expirou. Recarregue a página e tente de novo.";

// The Origin test: true without a (visible ASCII) Origin header, or when it equals "http://" or
// "https://" followed by the Host header, or the public URL without its trailing slashes.
bool same_origin(const app::App& app, const Headers& headers);

// Whether a state-changing request may act for the session: the Origin test, then the form's
// `csrf` field (or, when the form has none, the x-csrf-token header) against the session's token,
// compared without an early exit. Forbidden "Este formulário expirou. Recarregue a página e
// tente de novo." otherwise.
base::Result<void> check_csrf(const app::App& app, const Headers& headers, const core::Session& session,
                              std::optional<std::string_view> form_token);

// ---- error answers, flash messages ----

// The one answer of an error: the JSON object {"error": text} for requests that accept JSON;
// 303 to "/login?next={}" or "/login?expired=1&next={}" for the two login kinds; otherwise the
// error page, or for a write the full disk refused, its sentence alone with the posted form's text
// given back (ui::no_room_page). A busy server's 503 carries Retry-After. Logs internal errors
// (with the request span). `session` may be null.
Response fail(const core::Session* session, const Request& req, const base::AppError& error);

// The sentence of a flash key (`ok` of post/redirect/get); nothing for a missing or unknown key.
std::optional<std::string_view> flash_text(std::optional<std::string_view> key);

// The fallback: 404 with the error page "Não encontrado.", signed-in frame when the cookie holds
// a valid session (any failure of that lookup leaves it out). Never fails.
Response not_found(app::App& app, const Request& req);

// The one shape of a signed-in GET: the session of the cookie (fail() without one), then the
// body, whose error goes to fail() with the session.
Response with_session(app::App& app, const Request& req,
                      const std::function<base::Result<Response>(const core::Session&)>& body);

}  // namespace http
