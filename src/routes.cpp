#include "routes.hpp"

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "assets.hpp"
#include "audio_links.hpp"
#include "auth.hpp"
#include "capture.hpp"
#include "domain/authz.hpp"
#include "export.hpp"
#include "jobs.hpp"
#include "meetings.hpp"
#include "review_finish.hpp"
#include "review.hpp"
#include "ui.hpp"

namespace http {

namespace {

using router::Body;
using router::Route;

// The chunk upload reads up to this many body bytes (the upload itself takes at most 2,000,000).
constexpr std::size_t kChunkBodyLimit = 2'004'096;

constexpr std::string_view kFormExpired = "Este formulário expirou. Recarregue a página e tente de novo.";

// Route bodies that render their own page for an error still log internal failures, with the
// request span, like http::fail.
void log_if_internal(const Request& req, const AppError& error) {
  if (error.kind() == ErrorKind::Internal)
    logging::error("tallyroom::http", "internal error", {{"error", error.detail()}}, &req.spans);
}

// True when the cookie holds a session that resolves.
bool signed_in(App& app, const Request& req) { return current(app, req.headers).has_value(); }

Response login_failed(const Request& req, const AppError& error, const std::string& email, const std::string& target) {
  log_if_internal(req, error);
  return Response::html(status_of(error.kind()), ui::login(error.display(), email, false, target));
}

}  // namespace

router::Table router() {
  router::Table t;
  auto get = [&](std::string pattern, http::Handler h, std::optional<std::vector<std::string>> query = std::nullopt) {
    t.add(Route{"GET", std::move(pattern), Body::None, router::kDefaultLimit, std::move(query), std::move(h)});
  };
  auto post_form = [&](std::string pattern, http::Handler h) {
    t.add(Route{"POST", std::move(pattern), Body::Form, router::kDefaultLimit, std::nullopt, std::move(h)});
  };

  // The chunk upload has a router of its own with the larger body limit.
  t.add(Route{"PUT", "/meetings/{id}/capture/{capture_id}/chunks/{seq}", Body::Bytes, kChunkBodyLimit, std::nullopt,
              put_chunk});

  get("/", home, std::vector<std::string>{"folder", "archived", "ok"});
  get("/health", health);
  get("/diagnostics", diagnostics);
  t.add(Route{"GET", "/assets/app.css", Body::None, router::kDefaultLimit, std::nullopt, app_css, true});
  t.add(Route{"GET", "/assets/app.js", Body::None, router::kDefaultLimit, std::nullopt, app_js, true});
  t.add(Route{"GET", "/assets/calendar.css", Body::None, router::kDefaultLimit, std::nullopt, calendar_css, true});
  get("/embed/start", embed_start, std::vector<std::string>{"token"});
  get("/login", login_page, std::vector<std::string>{"next", "expired"});
  post_form("/login", post_login);
  get("/signup", signup_page);
  post_form("/signup", post_signup);
  post_form("/logout", post_logout);
  post_form("/meetings", post_meetings);
  get("/meetings/{id}", meeting_page, std::vector<std::string>{"ok", "q"});
  get("/meetings/{id}/status.json", meeting_status_json);
  post_form("/meetings/{id}/details", post_meeting_details);
  post_form("/meetings/{id}/attendees", post_attendee_add);
  post_form("/meetings/{id}/attendees/{aid}/consent", post_attendee_consent);
  post_form("/meetings/{id}/attendees/{aid}/delete", post_attendee_delete);
  post_form("/meetings/{id}/notes", post_rough_notes);
  post_form("/meetings/{id}/capture/{action}", post_capture);
  post_form("/meetings/{id}/finish", post_finish);
  post_form("/meetings/{id}/speakers", post_speaker_rename);
  post_form("/meetings/{id}/segments/{sid}/speaker", post_segment_speaker);
  post_form("/meetings/{id}/segments/{sid}/delete", post_segment_delete);
  post_form("/meetings/{id}/sections", post_section_add);
  post_form("/meetings/{id}/sections/{sid}", post_section_edit);
  post_form("/meetings/{id}/sections/{sid}/delete", post_section_delete);
  post_form("/meetings/{id}/sections/{sid}/regenerate", post_section_regenerate);
  post_form("/meetings/{id}/actions", post_action_add);
  post_form("/meetings/{id}/actions/{aid}", post_action_edit);
  post_form("/meetings/{id}/actions/{aid}/done", post_action_done);
  post_form("/meetings/{id}/actions/{aid}/delete", post_action_delete);
  post_form("/meetings/{id}/publish", post_publish);
  post_form("/meetings/{id}/reopen", post_reopen);
  post_form("/meetings/{id}/retry", post_retry);
  post_form("/meetings/{id}/keep-notes", post_keep_notes);
  post_form("/meetings/{id}/archive", post_archive);
  get("/meetings/{id}/delete", confirm_delete_page);
  post_form("/meetings/{id}/delete", post_meeting_delete);
  get("/meetings/{id}/export.md", export_md);
  get("/meetings/{id}/export.srt", export_srt);
  get("/meetings/{id}/export.vtt", export_vtt);
  get("/meetings/{id}/audio/{seq}", audio_link);
  get("/objects/{token}", signed_object);

  t.fallback([](App& app, Request& req) { return not_found(app, req); });
  return t;
}

// ---- health and not found ----

Result<std::array<std::int64_t, 3>> query_job_counts(db::Statement& stmt) {
  TRY_VOID(stmt.reset());
  if (!TRY(stmt.step())) return std::unexpected(AppError::internal("job counts: no row"));
  auto row = stmt.row();
  return std::array<std::int64_t, 3>{row.i64(0), row.i64(1), row.i64(2)};
}

Response health(App& app, Request&) {
  Result<std::array<std::int64_t, 3>> counts = std::unexpected(AppError::internal("not read"));
  {
    auto c = app.conn();
    auto stmt = c->prepare(
        "SELECT count(*) FILTER (WHERE state = 'pending'), count(*) FILTER (WHERE state = 'retrying'), "
        "count(*) FILTER (WHERE state = 'failed') FROM jobs");
    if (stmt) counts = query_job_counts(*stmt);
    else counts = std::unexpected(stmt.error());
  }
  if (!counts) {
    nlohmann::json doc = {{"db", "error"}, {"status", "degraded"}};
    return Response::json(503, doc.dump());
  }
  auto [pending, retrying, failed] = *counts;
  nlohmann::json doc = {
      {"db", "ok"}, {"jobs", {{"failed", failed}, {"pending", pending}, {"retrying", retrying}}}, {"status", "ok"}};
  return Response::json(200, doc.dump());
}

Response diagnostics(App& app, Request& req) {
  auto session = current(app, req.headers);
  if (!session) return fail(nullptr, req, session.error());
  std::vector<jobs::JobView> list;
  {
    auto conn = app.conn();
    if (auto found = jobs::for_owner(*conn, session->id)) list = std::move(*found);
  }
  auto live = banner(app, *session);
  return Response::html(200, ui::diagnostics(*session, live ? &*live : nullptr, list));
}

Response not_found(App& app, const Request& req) {
  auto session = current(app, req.headers);
  return Response::html(404, ui::error_page(session ? &*session : nullptr, 404, "Não encontrado."));
}

// ---- login and logout ----

Response login_page(App& app, Request& req) {
  if (signed_in(app, req)) return redirect("/");
  std::string next = domain::authz::safe_next(req.q("next"));
  return Response::html(200, ui::login(std::nullopt, "", req.q("expired").has_value(), next));
}

Response post_login(App& app, Request& req) {
  std::string target = domain::authz::safe_next(req.field("next"));
  std::string email = form_text(req, "email");
  // A foreign page must not sign a person into another account.
  if (!same_origin(app, req.headers))
    return login_failed(req, AppError::forbidden(std::string(kFormExpired)), email, target);
  auto token = auth::login(app, email, form_text(req, "password"), client_key(req.headers));
  if (!token) return login_failed(req, token.error(), email, target);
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
  return Response::html(200, ui::signup(std::nullopt, "", ""));
}

Response signup_failed(const Request& req, const AppError& error) {
  log_if_internal(req, error);
  return Response::html(status_of(error.kind()), ui::signup(error.display(), form_text(req, "email"), form_text(req, "name")));
}

Response post_signup(App& app, Request& req) {
  if (!same_origin(app, req.headers)) return signup_failed(req, AppError::forbidden(std::string(kFormExpired)));
  std::string client = client_key(req.headers);
  if (auto limited = app.limiter.check("signup:" + client, 10, 3600, app.now()); !limited)
    return signup_failed(req, limited.error());
  std::string email = form_text(req, "email");
  std::string password = form_text(req, "password");
  if (auto id = auth::signup(app, email, form_text(req, "name"), password, form_text(req, "timezone")); !id)
    return signup_failed(req, id.error());
  auto token = auth::login(app, email, password, client);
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

}  // namespace http
