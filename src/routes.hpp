// The route table of the server, and the route bodies that belong to no feature module:
// health, not found, and the account routes (login, logout, sign-up, the host app's start).
#pragma once

#include <array>
#include <cstdint>

#include "db.hpp"
#include "router.hpp"

namespace http {

// The one HTTP application: every route in the order of registration, its query form, body kind
// and limit, and the not-found fallback.
router::Table router();

// GET /health: 200 {"db":"ok","jobs":{"failed":..,"pending":..,"retrying":..},"status":"ok"},
// or 503 {"db":"error","status":"degraded"} when the job counts cannot be read. No session.
Response health(App& app, Request& req);

// The counts of jobs pending, retrying and failed (all users), in that order, from the prepared
// job-count statement. Requires: the connection lock is held.
Result<std::array<std::int64_t, 3>> query_job_counts(db::Statement& stmt);

// GET /diagnostics: the signed-in owner's job queue page (an unreadable queue shows as empty);
// without a valid session, the answer of http::fail.
Response diagnostics(App& app, Request& req);

// The fallback: 404 with the error page "Não encontrado.", signed-in frame when the cookie holds
// a valid session (any failure of that lookup leaves it out). Never fails.
Response not_found(App& app, const Request& req);

// GET /login: "/" when already signed in; otherwise the login page (expiry warning when the query
// has `expired`, the return target through safe_next).
Response login_page(App& app, Request& req);

// POST /login (form: next, email, password): 303 to the safe target with the session cookie, or
// the login page again with the error and its status. A foreign Origin is refused (403).
Response post_login(App& app, Request& req);

// POST /logout (form: csrf): deletes the session after the CSRF check (403 error page and nothing
// deleted when it fails); 303 to "/login" clearing the cookie.
Response post_logout(App& app, Request& req);

// GET /signup: "/" when already signed in; otherwise the empty sign-up page.
Response signup_page(App& app, Request& req);

// POST /signup (form: email, name, password, timezone): rate limit "signup:{client}" (10 per
// hour), the account, then a login; 303 to "/" with the session cookie. A foreign Origin is
// refused (403). Failures re-render the form through signup_failed.
Response post_signup(App& app, Request& req);

// The sign-up page again with the error, its status, and the e-mail and name as sent.
Response signup_failed(const Request& req, const AppError& error);

// GET /embed/start?token=: the host app's way in. Not found while no embed token is configured
// or the token differs; rate limit "embed" (30 per minute, all clients); 303 to "/" with the
// session cookie of the local user.
Response embed_start(App& app, Request& req);

}  // namespace http
