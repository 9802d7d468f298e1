/*
 * Turns plain requests into answers with headers, session, error and flash handling, without
 * touching a socket. Around a route, observe opens the request's log span, calls the route, then
 * puts an id and the security headers on whatever comes back. Inside, with_session reads the
 * cookie through token_from and current, runs the body with the session, and sends failures
 * through fail, which answers with JSON, a redirect to the login or an error page. Form routes
 * have check_csrf, which compares the origin first and the token second. Header names are
 * lower-cased when stored, and the lookups rely on that.
 */
#include "http.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "app.hpp"
#include "auth.hpp"
#include "domain/authz.hpp"
#include "domain/percent.hpp"
#include "fiber.hpp"
#include "json.hpp"
#include "ui/frame.hpp"

namespace http {

namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative value,
// which a byte above 0x7F would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A stored (lower-case) header name against a name in any case, without a copy.
bool same_name(std::string_view stored, std::string_view name) {
  // Only `name` is lower-cased below, so `stored` must have come through Headers::add. A stored
  // name with a capital in it would never match.
  if (stored.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (stored[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])))) return false;
  return true;
}

// A request id: a random version-4 UUID like app::new_id, cut from random bytes drawn a
// kilobyte at a time for each thread (one draw of the generator per 64 requests).
std::string request_id() {
  thread_local std::array<unsigned char, 1024> pool;
  // Starting at the end of the pool makes the first call on a thread draw: 1024 + 16 is more than
  // 1024. After 64 ids `used` is 1024 again and the next call draws anew.
  thread_local std::size_t used = pool.size();
  if (used + 16 > pool.size()) {
    // Without random bytes the process ends, rather than handing out ids from a stale or zeroed
    // pool.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  std::array<unsigned char, 16> b;
  std::memcpy(b.data(), pool.data() + used, b.size());
  // Wipes the 16 bytes just taken, so an id already given out does not stay in the pool's memory.
  std::memset(pool.data() + used, 0, b.size());
  used += b.size();
  return app::uuid_text(b);
}

// Request::param returns a reference, so a missing name needs a string that outlives the call.
const std::string kEmpty;

constexpr std::string_view kFormExpired = "Este formulário expirou. Recarregue a página e tente de novo.";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of that name when it is visible ASCII.
std::optional<std::string_view> visible_first(const Headers& headers, std::string_view name) {
  // A first header with other bytes counts as absent; later headers of the same name are not
  // tried.
  auto v = headers.first(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

// The size is written out and must follow the list: one entry too many does not compile, one too
// few leaves a pair of empty strings at the end that an empty key would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kFlashes{{
    {"saved", "Salvo."},
    {"paused", "Gravação pausada."},
    {"created", "Nota criada. Adicione quem vai participar."},
    {"consent", "Consentimento atualizado."},
    {"started", "Gravando."},
    {"resumed", "Gravação retomada."},
    {"stopped", "Gravação encerrada. A transcrição está na fila."},
    {"deleted", "Reunião apagada. Os arquivos somem em segundos."},
    {"imported", "Evento importado. Confirme o consentimento de cada pessoa antes de gravar."},
    {"attendee", "Participante adicionado."},
    {"reopened", "Nota reaberta como rascunho."},
    {"retrying", "Tentando de novo a partir de onde parou."},
    {"archived", "Feito."},
    {"settings", "Ajustes salvos."},
    {"calendar", "Calendário conectado."},
    {"task-done", "Tarefa concluída. Foi engano? Reabra em Concluídas nos últimos 7 dias."},
    {"published", "Nota publicada na pasta."},
    {"created-next",
     "Próxima reunião preparada com as mesmas pessoas e o que ficou em aberto na pauta. Confira data e consentimento."},
    {"task-snoozed", "Prazo adiado."},
    {"regenerating", "Regenerando a seção a partir da transcrição."},
    {"disconnected", "Calendário removido. Endereço, senha e tokens foram apagados."},
    {"host-connect",
     "Abrimos o navegador pelo Orlim Quorla. Termine o login lá; os eventos aparecem na agenda em até dois minutos."},
    {"task-reopened", "Tarefa reaberta."},
    {"calendar-saved", "Calendário atualizado."},
    {"segment-removed",
     "Trecho apagado da transcrição. O que dependia só dele saiu, e o resumo que o citava está sendo refeito."},
    {"calendar-refreshed", "Vamos ler esse calendário de novo agora."},
    {"task-unchanged", "O prazo não mudou: já era amanhã ou depois."},
}};

}  // namespace

// The one place where lines enter the list, and so where the lower-case rule for names is kept.
void Headers::add(std::string_view name, std::string_view value) { lines_.push_back({lower(name), std::string(value)}); }

void Headers::set(std::string_view name, std::string_view value) {
  // Removes before adding, so the line moves to the end of the list. `value` must not be a view of
  // a line with this name, since its text would be gone before it is copied.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(lines_, [&](const Header& h) { return same_name(h.name, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& h : lines_)
    if (same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : lines_)
    if (same_name(h.name, name)) out.emplace_back(h.value);
  return out;
}

const std::string& Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

// Keeps a field that was absent (no value) apart from one sent empty (an empty string).
std::optional<std::string> Request::q(const std::string& name) const {
  auto it = query_form.find(name);
  if (it == query_form.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::field(const std::string& name) const {
  auto it = form.find(name);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

bool Request::wants_json() const {
  auto accept = headers.first("accept");
  // A plain substring test: weights are ignored, so "text/html, application/json;q=0.1" counts as
  // wanting JSON.
  return accept && visible_ascii(*accept) && accept->find("application/json") != std::string_view::npos;
}

namespace {
Response with_body(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::html(int status, std::string body) {
  return with_body(status, "text/html; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string body) { return with_body(status, "application/json", std::move(body)); }

// An empty string passes. Line breaks and 0x7F do not, nor do the bytes of non-ASCII UTF-8
// characters.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

const std::string& content_security_policy() {
  // form-action, frame-ancestors and base-uri do not fall back to default-src, so they have to be
  // spelled out. The two sign-in hosts are in form-action because a browser may also apply it to
  // the redirect that follows a form post.
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
      "connect-src 'self'; form-action 'self' https://accounts.google.com https://login.microsoftonline.com; "
      "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
  return policy;
}

Response observe(App& /*app*/, Request& req, const std::function<Response(Request&)>& next) {
  std::string id = request_id();
  // Method and path are copied before the route runs: it gets the request by mutable reference,
  // and the log line should tell what arrived.
  std::string method = req.method;
  std::string path = req.path.empty() ? "/" : req.path;
  auto start = std::chrono::steady_clock::now();

  // Set before the route runs, because log_if_internal hands these spans to the logger; that ties
  // an internal error to the request id the client sees.
  req.spans = {logging::Span{"request", {{"request_id", id}}}};
  Response res = next(req);
  req.spans.clear();

  res.headers.set("x-request-id", id);
  res.headers.set("content-security-policy", content_security_policy());
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("referrer-policy", "same-origin");
  res.headers.set("permissions-policy", "microphone=(self), camera=(), geolocation=()");
  res.headers.set("cross-origin-opener-policy", "same-origin");
  // The one header here that a route may decide for itself: download's "private, no-store" stays,
  // while an answer that says nothing gets "no-store".
  if (!res.headers.has("cache-control")) res.headers.set("cache-control", "no-store");

  auto elapsed = std::chrono::steady_clock::now() - start;
  // Rounded down to whole milliseconds: 1.9 ms is logged as 1.
  std::int64_t ms = elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
  // Logs the path rather than the target, which keeps query values out of this line.
  logging::info("tallyroom::http", "request",
                {{"request_id", id}, {"method", method}, {"path", path}, {"status", res.status}, {"ms", ms}});
  return res;
}

// ---- session cookie, CSRF check, client key ----

std::optional<std::string> token_from(const Headers& headers) {
  for (std::string_view line : headers.all("cookie")) {
    if (!visible_ascii(line)) continue;
    std::size_t start = 0;
    // `<=` lets a line that ends in a semicolon finish normally: for "a=1;" the second round
    // starts at 4, the line's length, sees an empty piece and stops.
    while (start <= line.size()) {
      auto semi = line.find(';', start);
      std::string_view piece =
          trim_ascii(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == SESSION_COOKIE) {
        // Cut at the first equals sign, so the value may contain more of them.
        std::string_view value = piece.substr(eq + 1);
        // The first cookie of this name decides: if it is empty or has 200 bytes or more, the
        // search ends with no token, even if another follows.
        if (value.empty() || value.size() >= 200) return std::nullopt;
        return std::string(value);
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return std::nullopt;
}

std::string session_cookie(const App& app, std::string_view token, std::int64_t max_age) {
  // Browsers do not take a Secure cookie over plain HTTP, so the attribute follows the public
  // address. A max_age of 0 makes the browser drop the cookie.
  bool secure = app.config.public_url.starts_with("https://");
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", SESSION_COOKIE, token, max_age,
                     secure ? "; Secure" : "");
}

bool same_origin(const App& app, const Headers& headers) {
  auto origin = visible_first(headers, "origin");
  // Clients may leave Origin out, so its absence is no refusal; check_csrf still compares the
  // token.
  if (!origin) return true;
  std::string host(visible_first(headers, "host").value_or(""));
  // Either scheme is accepted, since the headers compared here do not say which one the browser
  // used.
  if (*origin == "http://" + host || *origin == "https://" + host) return true;
  std::string_view public_url = app.config.public_url;
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  // An Origin has no trailing slash, so those of the configured address were cut off before
  // comparing.
  return *origin == public_url;
}

Result<void> check_csrf(const App& app, const Headers& headers, const Session& session,
                        std::optional<std::string_view> form_token) {
  if (!same_origin(app, headers)) return std::unexpected(AppError::forbidden(std::string(kFormExpired)));
  std::string_view presented;
  // A form token given by the caller takes precedence, even an empty one; the header is read when
  // the caller passes none. With neither, an empty text is compared.
  if (form_token) {
    presented = *form_token;
  } else if (auto h = visible_first(headers, "x-csrf-token")) {
    presented = *h;
  }
  if (!app::same_text(presented, session.csrf)) return std::unexpected(AppError::forbidden(std::string(kFormExpired)));
  return {};
}

std::string client_key(const Headers& headers) {
  auto lines = headers.all("x-forwarded-for");
  if (lines.empty() || !visible_ascii(lines.back())) return "local";
  std::string_view value = lines.back();
  // Each proxy appends the address it saw, so the last entry of the last line comes from the
  // nearest one: "a, b" gives "b". Earlier entries may be whatever the client sent.
  auto comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  value = trim_ascii(value);
  // Capped at 64 bytes, so a long header cannot make a long key.
  return std::string(value.substr(0, 64));
}

// A missing cookie is Unauthenticated; otherwise the error is the one auth::session gives. fail
// words its login redirect by that difference.
Result<Session> current(App& app, const Headers& headers) {
  auto token = token_from(headers);
  if (!token) return std::unexpected(AppError::unauthenticated());
  auto session = auth::session(app, *token);
  // From now on the request's work (its transfers, its lookups) is the signed-in person's.
  if (session) fiber::set_owner(session->id);
  return session;
}

// ---- error answers, flash messages, redirects ----

int status_of(ErrorKind kind) {
  // There is no default case, so a compiler can warn when a new kind is not listed. The return
  // below covers a value outside the enum.
  switch (kind) {
    case ErrorKind::Invalid: return 422;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Unauthenticated: return 401;
    case ErrorKind::SessionExpired: return 401;
    case ErrorKind::Forbidden: return 403;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::TooManyRequests: return 429;
    case ErrorKind::Internal: return 500;
  }
  return 500;
}

Response fail(const Session* session, const Request& req, const AppError& error) {
  int status = status_of(error.kind());
  // Here the log gets the error's detail, while the client is shown its display text.
  log_if_internal(req, error);
  if (req.wants_json()) {
    nlohmann::json body = {{"error", error.display()}};
    // By default dump throws on invalid UTF-8; with `replace` the bad bytes become replacement
    // characters and the error answer still goes out.
    return Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (error.kind() == ErrorKind::Unauthenticated || error.kind() == ErrorKind::SessionExpired) {
    // Rebuilds the page asked for, query included, so the login can lead back to it. safe_next
    // runs on the raw target, and the encoding comes after, so that its "&" and "=" stay inside
    // `next`.
    std::string target = req.path.empty() ? "/" : req.path;
    if (req.target.find('?') != std::string::npos) target += "?" + req.query;
    std::string next = domain::percent::form_encode(domain::authz::safe_next(target));
    return redirect(error.kind() == ErrorKind::Unauthenticated ? "/login?next=" + next
                                                               : "/login?expired=1&next=" + next);
  }
  return Response::html(status, ui::error_page(session, static_cast<std::uint16_t>(status), error.display()));
}

std::optional<std::string_view> flash_text(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  // An unknown key gives no text, so the key itself is never shown. The returned view points at a
  // literal and stays valid.
  for (auto [k, text] : kFlashes)
    if (k == *key) return text;
  return std::nullopt;
}

Response redirect(std::string_view target) {
  Response r;
  // 303 makes the browser fetch the target with GET, also after a POST, so reloading the page does
  // not send the form again.
  r.status = 303;
  r.headers.set("location", target);
  return r;
}

Response not_found(App& app, const Request& req) {
  // The session is optional here: without one the page is still a 404, not a redirect to the
  // login.
  auto session = current(app, req.headers);
  return Response::html(404, ui::error_page(session ? &*session : nullptr, 404, "Não encontrado."));
}

void log_if_internal(const Request& req, const AppError& error) {
  if (error.kind() == ErrorKind::Internal)
    logging::error("tallyroom::http", "internal error", {{"error", error.detail()}}, &req.spans);
}

// ---- shared route functions ----

Response with_session(App& app, const Request& req, const std::function<Result<Response>(const Session&)>& body) {
  auto session = current(app, req.headers);
  if (!session) return fail(nullptr, req, session.error());
  auto answer = body(*session);
  if (!answer) return fail(&*session, req, answer.error());
  // The move is needed: `*answer` is not a local variable's name, so a plain return would copy the
  // whole response.
  return std::move(*answer);
}

bool checked(const std::map<std::string, std::string>& form, std::string_view name) {
  auto it = form.find(std::string(name));
  // Browsers leave an unticked box out of the form, so absent means false. The accepted values are
  // case-sensitive: "On" is false.
  if (it == form.end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool checked(const Request& req, std::string_view name) { return checked(req.form, name); }

// For routes that treat a missing field and an empty one alike.
std::string form_text(const Request& req, const std::string& name) { return req.field(name).value_or(""); }

Response download(std::string_view content_type, std::string_view file_name, std::string body) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", content_type);
  // The name goes between the quotes unchanged, so callers must pass one without quotes or line
  // breaks.
  r.headers.add("content-disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  r.headers.add("cache-control", "private, no-store");
  r.body = std::move(body);
  return r;
}

Response csv_download(std::string_view file_name, std::string csv) {
  return download("text/csv; charset=utf-8", file_name, std::move(csv));
}

}  // namespace http
