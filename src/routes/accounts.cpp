// The account routes: login, logout, sign-up and the host app's embedded session.
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "core/auth.hpp"
#include "domain/authz.hpp"
#include "routes/helpers.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/accounts_page.hpp"
#include "ui/frame.hpp"

using app::App;
using base::AppError;

namespace http {

namespace {

Response login_page(App& app, Request& req);
Response post_login(App& app, Request& req);
Response post_logout(App& app, Request& req);
Response signup_page(App& app, Request& req);
Response post_signup(App& app, Request& req);
Response embed_start(App& app, Request& req);

}  // namespace

void accounts_routes(Rows& t) {
  t.get("/login", login_page, {"next", "expired"});
  t.post_form("/login", post_login);
  t.get("/signup", signup_page);
  t.post_form("/signup", post_signup);
  t.post_form("/logout", post_logout);
  t.get("/embed/start", embed_start, {"token"});
}

namespace {

// Who asks, for the password work of a login or a sign-up: its client, and its device cookie.
struct Asking {
  Client client;
  std::optional<std::string> device;

  Asking(const App& app, const Request& req) : client(client_of(app, req)), device(device_from(req.headers)) {}
  auth::Caller caller() const {
    return auth::Caller{client.key, client.via, client.path,
                        device ? std::optional<std::string_view>(*device) : std::nullopt};
  }
};

// The answer of a login that went through: to the target, with the session and the device
// cookies.
Response signed_in_to(const App& app, std::string_view target, const auth::SignedIn& in) {
  Response r = redirect(target);
  r.headers.add("set-cookie", session_cookie(app, in.token, auth::SESSION_SECONDS));
  r.headers.add("set-cookie", device_cookie(app, in.device));
  return r;
}

// True when the cookie holds a session that resolves.
bool signed_in(App& app, const Request& req) { return current(app, req).has_value(); }

// The login page again with the error beside the password, which is typed again, and its status.
Response login_failed(const Request& req, const AppError& error, const std::string& target) {
  log_if_internal(req, error);
  const ui::Refill refused = refill_of(req, error, [](const Request&) { return std::string_view("password"); });
  Response r = Response::html(status_of(error.kind()), ui::login(&refused, false, target));
  ask_to_retry(r);
  return r;
}

// The sign-up page again with the error beside the field it names, its status, and the e-mail
// and name as sent.
Response signup_failed(const Request& req, const AppError& error) {
  log_if_internal(req, error);
  const ui::Refill refused = refill_of(req, error);
  Response r = Response::html(status_of(error.kind()), ui::signup(&refused));
  ask_to_retry(r);
  return r;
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
  const Asking asking(app, req);
  auto in = auth::login(app.accounts(), form_text(req, "email"), form_text(req, "password"), asking.caller());
  if (!in) return login_failed(req, in.error(), target);
  return signed_in_to(app, target, *in);
}

Response post_logout(App& app, Request& req) {
  if (auto token = token_from(req.headers)) {
    if (auto session = auth::session(app.store(), *token)) {
      if (!check_csrf(app, req.headers, *session, req.field("csrf")))
        return Response::html(403, ui::error_page(&*session, 403, "Este formulário expirou."));
      (void)auth::logout(app.store(), *token);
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
  const Asking asking(app, req);
  if (auto limited = app.limiter.check("signup:" + asking.client.key, 10, 3600, app.now()); !limited)
    return signup_failed(req, limited.error());
  // The account is made and signed in, or nothing is made: the answer says which.
  auto in = auth::signup_signed_in(app.accounts(), form_text(req, "email"), form_text(req, "name"),
                                   form_text(req, "password"), form_text(req, "timezone"), asking.caller());
  if (!in) return signup_failed(req, in.error());
  return signed_in_to(app, "/", *in);
}

// ---- the host app's embedded session ----

Response embed_start(App& app, Request& req) {
  if (!app.config.embed_token) return not_found(app, req);
  if (!app.limiter.check("embed", 30, 60, app.now()))
    return Response::html(429, ui::error_page(nullptr, 429, "Muitas tentativas."));
  if (!app::same_text(req.q("token").value_or(""), *app.config.embed_token)) return not_found(app, req);
  auto token = auth::embedded_session(app.accounts());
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
