/*
 * Builds the login and sign-up pages as whole documents. Both functions take the same path: they
 * put the body together in order, fill a page frame with the title, the refusal text and the
 * address, and hand both to `layout`. A null `refused` means the form is shown fresh; otherwise
 * the same object supplies the flash, the field marks and the values put back.
 */
#include "ui/accounts_page.hpp"

#include "domain/percent.hpp"
#include "ui/frame.hpp"

namespace ui {

std::string login(const Refill* refused, bool expired, std::string_view next) {
  Html body = html::trusted(
      "<section class=\"narrow\">\n<h1>Entrar</h1>\n<p class=\"lead\">Suas notas de reunião, só suas.</p>\n");
  if (expired)
    body += html::trusted(
        R"(<p class="flash warn" role="status"><span aria-hidden="true">!</span> Sua sessão expirou. Entre de novo para continuar de onde parou.</p>)");
  body += html::trusted("\n");
  // The arguments fill the braces by position, so a new field needs its own at the matching place.
  // `value` is called through the pointer and needs the null test, while `marked` and `reason` are
  // handed the pointer even when it is null.
  body += html::format(
      R"(<form method="post" action="/login" class="stack"><input type="hidden" name="next" value="{}">)"
      R"(<label>E-mail <input type="email" name="email" value="{}" autocomplete="username" required maxlength="254"></label>)"
      R"(<label>Senha <input type="password" name="password" autocomplete="current-password" required maxlength="200"{}></label>{})"
      R"(<button class="btn primary" type="submit">Entrar</button></form>)",
      next, refused ? refused->value("email") : std::string(), marked(refused, "password"),
      reason(refused, "password"));
  body += html::trusted("\n<p>Primeira vez? <a href=\"/signup\">Crie sua conta</a>.</p>\n</section>");
  PageFrame frame;
  frame.title = "Entrar";
  if (refused) frame.error = refused->reason;
  // A refused login answers its post: reloaded, the page is asked for again, with its next page.
  frame.address = next == "/" ? std::string("/login") : "/login?next=" + domain::percent::form_encode(next);
  return layout(frame, body);
}

std::string signup(const Refill* refused) {
  Html body = html::trusted(
      "<section class=\"narrow\">\n<h1>Criar conta</h1>\n"
      "<p class=\"lead\">Uma conta por pessoa. Ninguém mais vê suas reuniões.</p>\n");
  // Each field takes its mark inside the input tag and its reason after the label, so the
  // arguments run in field order. The `true` on both name calls makes that field stand in for a
  // refusal that names none.
  body += html::format(
      R"(<form method="post" action="/signup" class="stack">)"
      R"(<label>Nome <input name="name" value="{}" required maxlength="80" autocomplete="name"{}></label>{})"
      R"(<label>E-mail <input type="email" name="email" value="{}" required maxlength="254" autocomplete="username"{}></label>{})"
      R"(<label>Senha <span class="hint">pelo menos 12 caracteres</span> <input type="password" name="password" required minlength="12" maxlength="200" autocomplete="new-password"{}></label>{})"
      R"(<label>Fuso horário <input name="timezone" value="America/Sao_Paulo" required maxlength="64" data-timezone{}></label>{})"
      R"(<button class="btn primary" type="submit">Criar conta</button></form>)",
      refused ? refused->value("name") : std::string(), marked(refused, "name", true), reason(refused, "name", true),
      refused ? refused->value("email") : std::string(), marked(refused, "email"), reason(refused, "email"),
      marked(refused, "password"), reason(refused, "password"), marked(refused, "timezone"),
      reason(refused, "timezone"));
  body += html::trusted("\n<p>Já tem conta? <a href=\"/login\">Entre</a>.</p>\n</section>");
  PageFrame frame;
  frame.title = "Criar conta";
  if (refused) frame.error = refused->reason;
  // The form posts to this same path, and unlike login there is no return target to carry, so the
  // address is constant.
  frame.address = "/signup";
  return layout(frame, body);
}

}  // namespace ui
