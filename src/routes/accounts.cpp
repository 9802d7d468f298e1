// The account routes: login, logout, sign-up and the host app's embedded session.
#include "routes.hpp"

#include "app.hpp"
#include "auth.hpp"
#include "domain/authz.hpp"
#include "routes/common.hpp"
#include "ui/accounts_page.hpp"
#include "ui/frame.hpp"

namespace http {

namespace {

Response login_page(App& app, Request& req);
Response post_login(App& app, Request& req);
Response post_logout(App& app, Request& req);
Response signup_page(App& app, Request& req);
Response post_signup(App& app, Request& req);
Response embed_start(App& app, Request& req);

}  // namespace

void accounts_routes(router::Table& t) {
  t.get("/login", login_page, {"next", "expired"});
  t.post_form("/login", post_login);
  t.get("/signup", signup_page);
  t.post_form("/signup", post_signup);
  t.post_form("/logout", post_logout);
  t.get("/embed/start", embed_start, {"token"});
}

namespace {

constexpr std::string_view kFormExpired = "Este formulário expirou. Recarregue a página e tente de novo.";

// Whose turn the request's password hashing takes: the address its connection comes from.
std::string_view turn_of(const Request& req) { return req.peer.empty() ? std::string_view("local") : req.peer; }

// True when the cookie holds a session that resolves.
bool signed_in(App& app, const Request& req) { return current(app, req.headers).has_value(); }

// The login page again with the error beside the password, which is typed again, and its status.
Response login_failed(const Request& req, const AppError& error, const std::string& target) {
  log_if_internal(req, error);
  const ui::Refill refused = refill_of(req, error, [](const Request&) { return std::string_view("password"); });
  return Response::html(status_of(error.kind()), ui::login(&refused, false, target));
}

// The sign-up page again with the error beside the field it names, its status, and the e-mail
// and name as sent.
Response signup_failed(const Request& req, const AppError& error) {
  log_if_internal(req, error);
  const ui::Refill refused = refill_of(req, error);
  return Response::html(status_of(error.kind()), ui::signup(&refused));
}

Response login_page(App& app, Request& req) {
  if (signed_in(app, req)) return redirect("/");
  std::string next = domain::authz::safe_next(req.q("next"));
  return Response::html(200, ui::login(nullptr, req.q("expired").has_value(), next));
}

Response post_login(App& app, Request& req) {
  std::string target = domain::authz::safe_next(req.field("next"));
  // A foreign page must not sign a person into another account.
  if (!same_origin(app, req.headers)) return login_failed(req, AppError::forbidden(std::string(kFormExpired)), target);
  auto token =
      auth::login(app, form_text(req, "email"), form_text(req, "password"), client_key(req.headers), turn_of(req));
  if (!token) return login_failed(req, token.error(), target);
  Response r = redirect(target);
  r.headers.add("set-cookie", session_cookie(app, *token, auth::SESSION_SECONDS));
  return r;
}

Response post_logout(App& app, Request& req) {
  if (auto token = token_from(req.headers)) {
    if (auto session = auth::session(app, *token)) {
      if (!check_csrf(app, req.headers, *session, req.field("csrf")))
        return Response::html(403, ui::error_page(&*session, 403, "Este formulário expirou."));
      (void)auth::logout(app, *token);
    }
  }
  Response r = redirect("/login");
  r.headers.add("set-cookie", session_cookie(app, "", 0));
  return r;
}

// ---- sign-up ----

Response signup_page(App& app, Request& req) {
  if (signed_in(app, req)) return redirect("/");
  return Response::html(200, ui::signup(nullptr));
}

Response post_signup(App& app, Request& req) {
  if (!same_origin(app, req.headers)) return signup_failed(req, AppError::forbidden(std::string(kFormExpired)));
  std::string client = client_key(req.headers);
  if (auto limited = app.limiter.check("signup:" + client, 10, 3600, app.now()); !limited)
    return signup_failed(req, limited.error());
  std::string email = form_text(req, "email");
  std::string password = form_text(req, "password");
  if (auto id = auth::signup(app, email, form_text(req, "name"), password, form_text(req, "timezone"), turn_of(req));
      !id)
    return signup_failed(req, id.error());
  auto token = auth::login(app, email, password, client, turn_of(req));
  if (!token) return signup_failed(req, token.error());
  Response r = redirect("/");
  r.headers.add("set-cookie", session_cookie(app, *token, auth::SESSION_SECONDS));
  return r;
}

// ---- the host app's embedded session ----

Response embed_start(App& app, Request& req) {
  if (!app.config.embed_token) return not_found(app, req);
  if (!app.limiter.check("embed", 30, 60, app.now()))
    return Response::html(429, ui::error_page(nullptr, 429, "Muitas tentativas."));
  if (!app::same_text(req.q("token").value_or(""), *app.config.embed_token)) return not_found(app, req);
  auto token = auth::embedded_session(app);
  if (!token) {
    log_if_internal(req, token.error());
    return Response::html(500, ui::error_page(nullptr, 500, token.error().display()));
  }
  Response r = redirect("/");
  std::string cookie = session_cookie(app, *token, auth::SESSION_SECONDS);
  if (visible_ascii(cookie)) r.headers.add("set-cookie", cookie);
  return r;
}

}  // namespace

}  // namespace http
