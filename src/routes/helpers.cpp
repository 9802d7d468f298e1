/*
 * Resolves a request's cookie to a session, checks that a form post belongs to it, writes the
 * cookies and turns errors into answers. When owner_of has run, it leaves its lookup in the
 * request, and current() reuses that instead of reading the store again. with_session builds on
 * current(): it hands the session to a route's body and sends a failed lookup or the body's error
 * to fail(). fail() then chooses between JSON, a login redirect and a page.
 */
#include "routes/helpers.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "domain/authz.hpp"
#include "domain/percent.hpp"
#include "runtime/fiber.hpp"
#include "ui/frame.hpp"
#include "ui/no_room_page.hpp"

using app::App;
using base::AppError;
using base::ErrorKind;
using base::Result;
using core::Session;

namespace http {

namespace {

// The first header of that name when it is visible ASCII.
std::optional<std::string_view> visible_first(const Headers& headers, std::string_view name) {
  auto v = headers.first(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

// The size must equal the number of entries. Fewer places would not compile, and spare ones would
// be pairs of empty texts that an empty key matches in flash_text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kFlashes{{
    {"saved", "Salvo."},
    {"paused", "Gravação pausada."},
    {"created", "Nota criada. Adicione quem vai participar."},
    {"consent", "Consentimento atualizado."},
    {"started", "Gravando."},
    {"resumed", "Gravação retomada."},
    {"stopped", "Gravação encerrada. A transcrição está na fila."},
    {"stopped-waiting", "Gravação encerrada."},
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

// ---- session, CSRF check, session cookie ----

Result<Session> current(App& app, const Headers& headers, kept::Basis* on) {
  auto token = token_from(headers);
  if (!token) return std::unexpected(AppError::unauthenticated());
  auto session = auth::session(app.store(), *token, on);
  // From now on the request's work (its transfers, its lookups) is the signed-in person's.
  if (session) fiber::set_owner(fiber::person_key(session->id));
  return session;
}

namespace {

// What owner_of found of the request's session, left in the request for current().
struct Asker {
  // Holds the error as well as the session, so a lookup that failed is not repeated by current().
  Result<Session> session;
  // Filled by owner_of, which has no caller's basis to add to; current() passes it on later.
  kept::Basis basis;
};

}  // namespace

Result<Session> current(App& app, const Request& req, kept::Basis* on) {
  // No asker means that owner_of did not run or found no token, so the headers are read here.
  if (!req.asker) return current(app, req.headers, on);
  // Only owner_of leaves an asker, of this type.
  const Asker& found = *std::static_pointer_cast<const Asker>(req.asker);
  // owner_of leaves the fiber's owner unset, so the reused session must set it as a fresh read
  // does.
  if (found.session) fiber::set_owner(fiber::person_key(found.session->id));
  // Added even when the lookup failed, because an answer built on that failure rests on the same
  // reads.
  if (on) on->add(found.basis);
  return found.session;
}

std::optional<std::string> owner_of(App& app, Request& req) {
  auto token = token_from(req.headers);
  if (!token) return std::nullopt;
  auto found = std::make_shared<Asker>();
  found->session = auth::session(app.store(), *token, &found->basis);
  // Stored before the result is tested, so current() also finds a failed lookup.
  req.asker = found;
  if (!found->session) return std::nullopt;
  return found->session->id;
}

std::string session_cookie(const App& app, std::string_view token, std::int64_t max_age) {
  // Over plain HTTP the attribute is left out, since browsers generally refuse to store a Secure
  // cookie from such a page.
  bool secure = app.config.public_url.starts_with("https://");
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", SESSION_COOKIE, token, max_age,
                     secure ? "; Secure" : "");
}

std::string device_cookie(const App& app, std::string_view value) {
  bool secure = app.config.public_url.starts_with("https://");
  return fmt::format("{}={}; Path=/login; HttpOnly; SameSite=Strict; Max-Age={}{}", DEVICE_COOKIE, value,
                     auth::DEVICE_SECONDS, secure ? "; Secure" : "");
}

std::optional<std::string> device_from(const Headers& headers) { return cookie_from(headers, DEVICE_COOKIE, 200); }

Client client_of(const App& app, const Request& req) {
  return http::client_of(req.headers, req.peer, app.config.trusted_proxies);
}

bool same_origin(const App& app, const Headers& headers) {
  auto origin = visible_first(headers, "origin");
  if (!origin) return true;
  // Without a usable Host the text is empty, so in practice only the public URL below can match.
  std::string host(visible_first(headers, "host").value_or(""));
  if (*origin == "http://" + host || *origin == "https://" + host) return true;
  // A browser's Origin ends without a slash, so a public URL configured with one would otherwise
  // never be equal to it.
  std::string_view public_url = app.config.public_url;
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  return *origin == public_url;
}

Result<void> check_csrf(const App& app, const Headers& headers, const Session& session,
                        std::optional<std::string_view> form_token) {
  if (!same_origin(app, headers)) return std::unexpected(AppError::forbidden(std::string(kFormExpired)));
  std::string_view presented;
  // A form field that is present wins even when empty; the header is read only when there is no
  // field at all.
  if (form_token) {
    presented = *form_token;
  } else if (auto h = visible_first(headers, "x-csrf-token")) {
    presented = *h;
  }
  // With neither source, the empty text goes through the same comparison. Both refusals carry the
  // same sentence, so the answer does not tell which test failed.
  if (!app::same_text(presented, session.csrf)) return std::unexpected(AppError::forbidden(std::string(kFormExpired)));
  return {};
}

// ---- error answers, flash messages ----

Response fail(const Session* session, const Request& req, const AppError& error) {
  int status = status_of(error.kind());
  log_if_internal(req, error);
  // Tested before the login kinds, so a JSON client gets the error's own status and not a 303 to
  // an HTML form.
  if (req.wants_json()) {
    nlohmann::json body = {{"error", error.display()}};
    // The replace handler swaps invalid UTF-8 for U+FFFD. The library's default would throw here,
    // while an error is already being answered.
    Response r = Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ask_to_retry(r);
    return r;
  }
  if (error.kind() == ErrorKind::Unauthenticated || error.kind() == ErrorKind::SessionExpired) {
    std::string target = req.path.empty() ? "/" : req.path;
    if (req.target.find('?') != std::string::npos) target += "?" + req.query;
    // Path "/decisions" with query "q=a&page=2" gives the target "/decisions?q=a&page=2". It is
    // encoded after safe_next has seen the plain text, so its "&" does not end the next parameter.
    std::string next = domain::percent::form_encode(domain::authz::safe_next(target));
    return redirect(error.kind() == ErrorKind::Unauthenticated ? "/login?next=" + next
                                                               : "/login?expired=1&next=" + next);
  }
  // A full disk is the whole story: its sentence alone, and what the form carried given back.
  Response r =
      error.for_lack_of_room()
          ? Response::html(status, ui::no_room_page(session, error.display(), req.form))
          : Response::html(status, ui::error_page(session, static_cast<std::uint16_t>(status), error.display()));
  ask_to_retry(r);
  return r;
}

// The view returned points into string literals and outlives the request. An unknown key yields
// nothing, so text from the URL is not echoed.
std::optional<std::string_view> flash_text(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  for (auto [k, text] : kFlashes)
    if (k == *key) return text;
  return std::nullopt;
}

// Answers HTML even to a request that accepts JSON, since it does not go through fail().
Response not_found(App& app, const Request& req) {
  auto session = current(app, req);
  return Response::html(404, ui::error_page(session ? &*session : nullptr, 404, "Não encontrado."));
}

// Makes no CSRF check, so a route that changes state has to call check_csrf itself, as
// post_meeting_delete does. The session lives in this frame: a body may use the reference during
// the call but must not keep it.
Response with_session(App& app, const Request& req, const std::function<Result<Response>(const Session&)>& body) {
  auto session = current(app, req);
  if (!session) return fail(nullptr, req, session.error());
  auto answer = body(*session);
  if (!answer) return fail(&*session, req, answer.error());
  return std::move(*answer);
}

}  // namespace http
