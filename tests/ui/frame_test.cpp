// The page layout, the error page, the account pages and the shared fragments.
//
// Covers src/ui/frame.cpp and src/ui/accounts_page.cpp.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "jobs/queue.hpp"
#include "notes/review.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"
#include "ui/accounts_page.hpp"
#include "ui/frame.hpp"
#include "ui/home_page.hpp"

using core::Meeting;
using core::Session;

namespace {

using testsupport::has;

// No inline script, no style attribute: the content-security policy forbids both.
void expect_csp_clean(const std::string& html) {
  EXPECT_FALSE(has(html, "style=")) << html;
  // Only a bare opening tag counts, so the layout's script element with its src attribute passes.
  EXPECT_FALSE(has(html, "<script>")) << html;
  EXPECT_FALSE(has(html, "<style")) << html;
  // This matches any word that starts with "on" after a space, in plain text too. The login page's
  // expiry warning holds "de onde parou", so a page with that warning would fail here.
  EXPECT_FALSE(has(html, " on")) << "no event-handler attributes";
}

// The quote inside the token would end an attribute early if a page wrote it unescaped, so the
// forms checked below prove the escaping as well.
Session session(std::string email = "ana@example.com") {
  Session s;
  s.id = "u1";
  s.email = std::move(email);
  s.csrf = "tok\"en";
  return s;
}

TEST(Layout, WithoutASessionOnlyTheBrand) {
  ui::PageFrame frame;
  frame.title = "A <b> & c";
  std::string html = ui::layout(frame, html::trusted("<p>body</p>"));
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_TRUE(html.ends_with("</body>\n</html>"));
  // Each entry holds a text, whether the page must contain it, and the reason shown when that does
  // not hold. The entries with false are what a frame without session, refresh or address must
  // leave out.
  const testsupport::Fragment fragments[] = {
      {"<title>A &lt;b&gt; &amp; c · Tallyroom</title>\n<link rel=\"icon\" href=\"data:image/svg+xml,", true,
       "the tab's icon is in the page, so no load asks for /favicon.ico"},
      {"<a class=\"skip\" href=\"#main\">Pular para o conteúdo</a>", true, "the skip link to the content"},
      {"<header class=\"top\"><nav aria-label=\"Principal\" class=\"nav\"><a href=\"/\" class=\"brand\">"
       "<span aria-hidden=\"true\">◐</span> Tallyroom</a></nav></header>",
       true, "the brand alone in the header"},
      {"<main id=\"main\" tabindex=\"-1\">\n\n<p>body</p>\n</main>", true, "the body inside main"},
      {"<div id=\"announce\" class=\"sr-only\" role=\"status\" aria-live=\"polite\"></div>", true,
       "the live region for announcements"},
      {"<script src=\"/assets/app.js\" defer></script>", true, "the script, deferred"},
      {"/logout", false, "no session, no logout"},
      {"shortcuts", false, "no session, no shortcuts"},
      {"refresh", false, "no refresh asked"},
      {"canonical", false, "no canonical link unless the page names its address"},
      {"name=\"account\"", false, "a page of no one claims no one's kept audio"},
  };
  testsupport::expect_fragments(html, fragments);
  expect_csp_clean(html);

  // A page that names its own address carries it as the canonical link, before the script.
  frame.address = "/calendar?view=list&date=2025-03-05";
  // The address is escaped like any attribute value: the & before date comes out as &amp;, while
  // the rest stays as given.
  EXPECT_TRUE(has(ui::layout(frame, html::Html()),
                  "<link rel=\"canonical\" href=\"/calendar?view=list&amp;date=2025-03-05\">\n<script src="));
}

TEST(Layout, SignedInNavigationLogoutAndShortcuts) {
  Session s = session();
  ui::PageFrame frame;
  frame.title = "T";
  // The frame keeps a pointer, not a copy, so the session has to live until the last layout call
  // that uses it.
  frame.session = &s;
  frame.refresh = 5;
  frame.ok = "Salvo.";
  frame.error = "Falhou <x>.";
  std::string html = ui::layout(frame, html::Html());
  // The list is matched from its opening to its closing tag, so an entry added, removed or moved
  // in the navigation fails here.
  const testsupport::Fragment fragments[] = {
      {"<ul><li><a href=\"/\">Reuniões</a></li><li><a href=\"/calendar\">Agenda</a></li>"
       "<li><a href=\"/actions\">Tarefas</a></li><li><a href=\"/decisions\">Decisões</a></li>"
       "<li><a href=\"/people\">Pessoas</a></li><li><a href=\"/search\">Buscar</a></li>"
       "<li><a href=\"/settings\">Ajustes</a></li><li><form method=\"post\" action=\"/logout\">"
       "<input type=\"hidden\" name=\"csrf\" value=\"tok&quot;en\"><button class=\"link\" "
       "type=\"submit\">Sair</button></form></li></ul>",
       true, "the navigation with the logout form, its token escaped"},
      {"<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>", true,
       "the refresh asked, for a browser without script"},
      {"<meta name=\"account\" content=\"u1\">", true, "the page names whose audio it keeps"},
      {"<p class=\"flash ok\" role=\"status\"><span aria-hidden=\"true\">✓</span> Salvo.</p>"
       "<p class=\"flash err\" role=\"alert\"><span aria-hidden=\"true\">!</span> Falhou &lt;x&gt;.</p>",
       true, "the flashes, the error escaped"},
      {"<dialog id=\"shortcuts\" class=\"shortcuts\" aria-labelledby=\"shortcuts-h\">", true, "the shortcuts' dialog"},
      {"<dt><kbd>j</kbd> ou <kbd>→</kbd></dt><dd>Próximo período</dd>", true, "a shortcut"},
      {"<form method=\"dialog\"><button class=\"btn\" type=\"submit\">Fechar</button></form></dialog>", true,
       "the dialog closes"},
  };
  testsupport::expect_fragments(html, fragments);
  expect_csp_clean(html);

  // Only the address differs from the session above, so it alone decides whether the logout form
  // appears. The list must now close right after Ajustes, and the shortcuts' dialog stays because
  // there is still a session.
  Session local = session(std::string(auth::LOCAL_USER_EMAIL));
  frame.session = &local;
  html = ui::layout(frame, html::Html());
  EXPECT_TRUE(has(html, "<a href=\"/settings\">Ajustes</a></li></ul>"));
  EXPECT_FALSE(has(html, "/logout")) << "the host app's local user cannot sign out";
  EXPECT_TRUE(has(html, "id=\"shortcuts\""));
}

TEST(Layout, RecordingBanner) {
  // The last number is the elapsed time in milliseconds: 3723000 is 3600 + 120 + 3 seconds, shown
  // as 01:02:03. The 1500 before it is the paused time, which goes out as an attribute for the
  // script and is not taken off the shown time.
  capture::LiveBanner b{"m<1>", "Daily & co", "paused", "2025-03-04T12:00:00.000Z", 1500, 3723000};
  ui::PageFrame frame;
  // No session is set on this frame: the banner is drawn whenever the pointer is.
  frame.banner = &b;
  std::string html = ui::layout(frame, html::Html());
  EXPECT_TRUE(
      has(html,
          "<div class=\"rec-banner paused\" role=\"status\" data-rec-banner><span class=\"rec-dot\" "
          "aria-hidden=\"true\"></span><strong>PAUSADO</strong> <span class=\"rec-title\">Daily &amp; co</span> "
          "<span class=\"rec-time\" data-elapsed data-started=\"2025-03-04T12:00:00.000Z\" data-paused-ms=\"1500\" "
          "data-state=\"paused\">01:02:03</span> <a href=\"/meetings/m&lt;1&gt;\">Ir para a nota</a></div>"))
      << html;
  // The frame points at b, so the new state reaches the next layout without setting the banner
  // again. Recording is the plain form of the banner, with no extra class.
  b.state = "recording";
  html = ui::layout(frame, html::Html());
  EXPECT_TRUE(has(html, "<div class=\"rec-banner\" role=\"status\""));
  EXPECT_TRUE(has(html, "<strong>GRAVANDO</strong>"));
}

TEST(ErrorPage, HeadingAndAdviceByStatus) {
  // The heading and the advice follow from the status alone, while the message comes from the
  // caller. 422 stands for a status without a text of its own: it gets the general heading, and
  // its advice paragraph is still written, but empty.
  struct Case {
    std::uint16_t status;
    std::string heading, sentence;
  } cases[] = {
      {403, "Não permitido",
       "Este formulário expirou ou veio de outro lugar. Volte, recarregue a página e tente de novo."},
      {404, "Não encontrado", "Esta página não existe, foi apagada, ou não é sua."},
      {429, "Devagar", "Muitas tentativas seguidas. Espere um minuto."},
      {500, "Erro interno", "Algo falhou do nosso lado. Nada do que você salvou antes se perdeu."},
      {422, "Não deu certo", ""},
  };
  for (const auto& c : cases) {
    std::string html = ui::error_page(nullptr, c.status, "Algo <errado>.");
    EXPECT_TRUE(has(html, "<title>" + c.heading + " · Tallyroom</title>")) << c.status;
    EXPECT_TRUE(has(html, "<section class=\"narrow\"><h1>" + c.heading +
                              "</h1><p>Algo &lt;errado&gt;.</p><p class=\"muted\">" + c.sentence +
                              "</p><p><a class=\"btn\" href=\"/\">Ir para as reuniões</a></p></section>"))
        << c.status;
    expect_csp_clean(html);
  }
  // The loop passes no session. With one, the error page keeps the signed-in layout, logout form
  // included.
  Session s = session();
  EXPECT_TRUE(has(ui::error_page(&s, 404, "x"), "action=\"/logout\""));
}

TEST(ClockText, HoursMinutesSeconds) {
  // Milliseconds are cut down to whole seconds, so 999 is still zero, and a negative time is held
  // at zero. Hours do not roll over into days: 360000000 is 100 hours, and the field grows to
  // three digits.
  EXPECT_EQ(ui::clock_text(3723000), "01:02:03");
  EXPECT_EQ(ui::clock_text(-5), "00:00:00");
  EXPECT_EQ(ui::clock_text(360000000), "100:00:00");
  EXPECT_EQ(ui::clock_text(999), "00:00:00");
}

TEST(Badge, EveryStatus) {
  // The sign is hidden from screen readers and the word beside it carries the status, so the
  // meaning never rests on the sign or the colour. The class is "s-" with the status in lower
  // case.
  EXPECT_EQ(ui::badge(domain::status::MeetingStatus::Draft).str(),
            "<span class=\"badge s-draft\"><span aria-hidden=\"true\">○</span> Rascunho</span>");
  EXPECT_EQ(ui::badge(domain::status::MeetingStatus::Failed).str(),
            "<span class=\"badge s-failed\"><span aria-hidden=\"true\">!</span> Precisa de atenção</span>");
  EXPECT_EQ(ui::badge(domain::status::MeetingStatus::Deleting).str(),
            "<span class=\"badge s-deleting\"><span aria-hidden=\"true\">×</span> Apagando</span>");
}

TEST(When, TimeElementInTheMeetingsZone) {
  // A missing time and one that cannot be parsed give the same text, so a bad stored value does
  // not break the page.
  EXPECT_EQ(ui::when(std::nullopt, "UTC", "UTC").str(), "<span class=\"muted\">Sem horário</span>");
  EXPECT_EQ(ui::when("yesterday", "UTC", "UTC").str(), "<span class=\"muted\">Sem horário</span>");
  // The second argument is the meeting's zone and the third the reader's. The spaces around the
  // reader's zone do not make it a different one, so no zone is written after the time.
  std::string same = ui::when("2025-03-05T12:30:00.000Z", "America/Sao_Paulo", " America/Sao_Paulo ").str();
  EXPECT_TRUE(same.starts_with("<time datetime=\"2025-03-05T12:30:00+00:00\">")) << same;
  EXPECT_FALSE(has(same, "muted"));
  // Here the zones differ, so the meeting's is named after the time. The datetime attribute stays
  // in UTC and keeps the 250 milliseconds, where the whole second above has no fraction. 12:30 UTC
  // is 09:30 in São Paulo, three hours behind.
  std::string other = ui::when("2025-03-05T12:30:00.250Z", "America/Sao_Paulo", "Europe/Lisbon").str();
  EXPECT_TRUE(other.starts_with("<time datetime=\"2025-03-05T12:30:00.250+00:00\">")) << other;
  EXPECT_TRUE(other.ends_with("</time> <span class=\"muted\">(America/Sao_Paulo)</span>")) << other;
  EXPECT_TRUE(has(other, "09:30")) << "written in the meeting's zone";
}

TEST(Select, EmptyFirstOptionAndTheCurrentValueSelected) {
  // The second choice has a quote in its value and markup in its name, so both places where a
  // choice is written are tested for escaping.
  std::vector<review::Choice> options{{"a1", "Ana"}, {"b\"2", "Bia <B>"}};
  EXPECT_EQ(
      ui::select("assignee_id", "Responsável", options, "a1", "Sem responsável").str(),
      "<label>Responsável<select name=\"assignee_id\"><option value=\"\">Sem responsável</option>"
      "<option value=\"a1\" selected>Ana</option><option value=\"b&quot;2\">Bia &lt;B&gt;</option></select></label>");
  // With no current value no option is marked, not even the empty one. The browser then shows the
  // first, which is the empty option.
  EXPECT_FALSE(has(ui::select("x", "X", options, std::nullopt, "-").str(), "selected"));
}

TEST(SourceLink, LinkOnlyWithBothTimesAndASegment) {
  // With two segments given, the link goes to the first. 61000 milliseconds is one minute and one
  // second, hence 00:01:01.
  std::vector<std::string> ids{"s<1>", "s2"};
  EXPECT_EQ(
      ui::source_link(61000, 3723000, ids).str(),
      "<a class=\"source\" href=\"#seg-s&lt;1&gt;\"><span aria-hidden=\"true\">↳</span> Fonte 00:01:01–01:02:03</a>");
  // One missing time is enough to lose the link, and so is an empty list of segments with both
  // times present. The reader gets a plain sentence instead of a link that leads nowhere.
  EXPECT_EQ(ui::source_link(std::nullopt, 5, ids).str(), "<span class=\"source none\">Sem trecho de origem</span>");
  EXPECT_EQ(ui::source_link(1, 5, {}).str(), "<span class=\"source none\">Sem trecho de origem</span>");
  EXPECT_EQ(ui::origin_label("edited"), "editado por você");
  EXPECT_EQ(ui::origin_label("generated"), "rascunho gerado");
  EXPECT_EQ(ui::origin_label("manual"), "escrito por você");
}

// An address breaks only at its last "@" (the one before the domain): each side in a span that
// the style sheet keeps whole, the whole address escaped in the title.
TEST(EmailAddress, BreaksOnlyBeforeTheDomain) {
  // The quoted address has two "@" signs and splits at the second, leaving "a@b" whole. With no
  // "@", or with nothing before it, there is no place to break, so the address stays in one span
  // without a wbr.
  const struct {
    std::string_view address, html;
  } cases[] = {
      {"lucas@time-tallyroom.example",
       R"(<span class="email" title="lucas@time-tallyroom.example"><span>lucas</span><wbr><span>@time-tallyroom.example</span></span>)"},
      {R"("a@b"@c.example)",
       R"(<span class="email" title="&quot;a@b&quot;@c.example"><span>&quot;a@b&quot;</span><wbr><span>@c.example</span></span>)"},
      {"<sem-arroba>", R"(<span class="email" title="&lt;sem-arroba&gt;"><span>&lt;sem-arroba&gt;</span></span>)"},
      {"@dominio.example", R"(<span class="email" title="@dominio.example"><span>@dominio.example</span></span>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::email_address(c.address).str(), c.html) << c.address;
}

TEST(LoginPage, WarningLineEscapedNextAndNoPrefilledPassword) {
  // The arguments are the refused post, or null on a first visit, then whether the session
  // expired, then the address to go to after the login.
  std::string plain = ui::login(nullptr, false, "/");
  EXPECT_TRUE(
      has(plain, "<p class=\"lead\">Suas notas de reunião, só suas.</p>\n\n<form method=\"post\" action=\"/login\""));
  EXPECT_TRUE(has(plain, "<p>Primeira vez? <a href=\"/signup\">Crie sua conta</a>.</p>"));
  EXPECT_FALSE(has(plain, "flash err"));
  EXPECT_FALSE(has(plain, "aria-invalid"));
  expect_csp_clean(plain);

  // The password is in the posted values on purpose, so that its absence from the page shows it
  // was left out and not merely missing. The refill holds the address of this map, which must
  // outlive it.
  const std::map<std::string, std::string> posted = {{"email", "a\"b@x.com"}, {"password", "segredo"}};
  const ui::Refill refusal{"/login", &posted, "password", "E-mail ou senha não conferem."};
  // This next address carries quotes and an &, since it is written in two places that need
  // different escaping: as HTML in the hidden field, and percent-encoded within the canonical
  // link.
  std::string refused = ui::login(&refusal, true, "/a?x=\"1\"&y=2");
  EXPECT_TRUE(has(refused,
                  "<p class=\"flash warn\" role=\"status\"><span aria-hidden=\"true\">!</span> Sua sessão "
                  "expirou. Entre de novo para continuar de onde parou.</p>\n<form"));
  EXPECT_TRUE(has(refused, "<input type=\"hidden\" name=\"next\" value=\"/a?x=&quot;1&quot;&amp;y=2\">"));
  EXPECT_TRUE(
      has(refused, "name=\"email\" value=\"a&quot;b@x.com\" autocomplete=\"username\" required maxlength=\"254\">"));
  // The password is typed again: the reason stands beside it, which it describes.
  EXPECT_TRUE(has(refused,
                  "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required "
                  "maxlength=\"200\" autofocus aria-invalid=\"true\" aria-describedby=\"form-error\"></label>"
                  "<p class=\"field-error\" id=\"form-error\"><span aria-hidden=\"true\">!</span> E-mail ou "
                  "senha não conferem.</p>"));
  EXPECT_FALSE(has(refused, "segredo"));
  EXPECT_TRUE(has(refused,
                  "<p class=\"flash err\" role=\"alert\"><span aria-hidden=\"true\">!</span> E-mail ou senha "
                  "não conferem.</p>"));
  EXPECT_FALSE(has(refused, "action=\"/logout\""));
  // The page's own address, which a reload of the refused post asks for instead, keeps the next page.
  EXPECT_TRUE(has(plain, R"(<link rel="canonical" href="/login">)"));
  // Inside a query the whole address is one value, so its own ?, = and & are encoded too. Left
  // bare, the & would cut next short and make y a parameter of the login page. The default "/"
  // above adds no parameter at all.
  EXPECT_TRUE(has(refused, R"(<link rel="canonical" href="/login?next=%2Fa%3Fx%3D%221%22%26y%3D2">)"));
}

TEST(SignupPage, TimeZoneAlwaysStartsAsSaoPaulo) {
  std::string blank = ui::signup(nullptr);
  EXPECT_TRUE(
      has(blank, "<input name=\"timezone\" value=\"America/Sao_Paulo\" required maxlength=\"64\" data-timezone>"));
  EXPECT_FALSE(has(blank, "aria-invalid"));

  // Everything typed here differs from the form's defaults. The name and the address come back
  // escaped, the password does not come back, and the zone field holds America/Sao_Paulo again
  // whatever was posted.
  const std::map<std::string, std::string> posted = {
      {"name", "Ana & Bia"}, {"email", "x@<y>"}, {"password", "segredo-longo-demais"}, {"timezone", "Mars/Base"}};
  const ui::Refill refusal{"/signup", &posted, "email", "Use um e-mail válido."};
  std::string html = ui::signup(&refusal);
  const testsupport::Fragment fragments[] = {
      {"<title>Criar conta · Tallyroom</title>", true, "the title"},
      {"name=\"name\" value=\"Ana &amp; Bia\"", true, "the name as typed, escaped"},
      {"name=\"email\" value=\"x@&lt;y&gt;\"", true, "the address as typed, escaped"},
      {"<input name=\"timezone\" value=\"America/Sao_Paulo\" required maxlength=\"64\" data-timezone>", true,
       "the zone as typed"},
      {"<label>Senha <span class=\"hint\">pelo menos 12 caracteres</span> <input type=\"password\"", true,
       "the password's field with its hint"},
      {"segredo", false, "the password is never sent back"},
      {"<p>Já tem conta? <a href=\"/login\">Entre</a>.</p>", true, "the way to log in"},
      {"Use um e-mail válido.", true, "the refusal's reason"},
      {R"(<link rel="canonical" href="/signup">)", true, "the canonical link"},
  };
  testsupport::expect_fragments(html, fragments);
  expect_csp_clean(html);
}

// A sign-up refusal marks the field it names, the name when it names none, and writes its reason
// after that field's label; the other fields stay unmarked.
TEST(SignupPage, TheRefusedFieldIsMarkedAndDescribed) {
  const std::map<std::string, std::string> posted = {{"name", "Ana"}, {"email", "ana@example.com"}};
  // The empty string is a refusal that names no field. The mark then falls on the name, the first
  // in the form, so the reason always has a field to stand beside.
  for (std::string field : {"name", "email", "password", "timezone", ""}) {
    const ui::Refill refusal{"/signup", &posted, field, "Não deu."};
    const std::string html = ui::signup(&refusal);
    const std::string marked = field.empty() ? "name" : field;
    // The [^>]* cannot pass the end of a tag, so the mark has to sit on the same input as the name
    // and not on a later one. The label must close right before the reason.
    const std::regex described("name=\"" + marked +
                               "\"[^>]* autofocus aria-invalid=\"true\" "
                               "aria-describedby=\"form-error\"></label><p class=\"field-error\" id=\"form-error\">");
    EXPECT_TRUE(std::regex_search(html, described)) << field << "\n" << html;
    // The pattern shows that the right field is marked; the count shows that no other is.
    EXPECT_EQ(testsupport::occurrences(html, "aria-invalid"), 1u) << field;
  }
}

}  // namespace

namespace {

// A meeting typed in by hand, with markup in its title and a start of 12:30 UTC in a São Paulo
// zone. Tests change single fields of it to reach the other cases.
Meeting meeting(domain::status::MeetingStatus status) {
  Meeting m;
  m.id = "m1";
  m.title = "Daily <1>";
  m.timezone = "America/Sao_Paulo";
  m.source = "manual";
  m.status = status;
  m.starts_at = "2025-03-05T12:30:00.000Z";
  return m;
}

TEST(MeetingCard, ReadinessOnlyForDrafts) {
  using S = domain::status::MeetingStatus;
  // An empty list counts as ready and has its own words instead of "0 de 0". Otherwise the draft
  // is ready only when the consents reach the number of attendees: 2 of 3 turns it into a warning.
  // Review has the same 3 and 2 but shows nothing, so the status decides first.
  struct Case {
    std::string name;
    S status;
    std::int64_t attendees, consented;
    std::string readiness;  // empty: none at all
  } cases[] = {
      {"draft, nobody", S::Draft, 0, 0,
       R"(<span class="ready ok"><span aria-hidden="true">✓</span> Só você na lista</span>)"},
      {"draft, all", S::Draft, 2, 2,
       R"(<span class="ready ok"><span aria-hidden="true">✓</span> 2 de 2 consentimentos</span>)"},
      {"draft, 2 of 3", S::Draft, 3, 2,
       R"(<span class="ready warn"><span aria-hidden="true">!</span> 2 de 3 consentimentos</span>)"},
      {"review", S::Review, 3, 2, ""},
  };
  for (const auto& c : cases) {
    std::string html =
        ui::meeting_card(meeting(c.status), std::nullopt, c.attendees, c.consented, 0, "America/Sao_Paulo").str();
    if (c.readiness.empty()) EXPECT_FALSE(has(html, "ready")) << c.name;
    else EXPECT_TRUE(has(html, c.readiness)) << c.name;
  }
  // A published meeting from the calendar brings out the optional parts of the card: the chip, the
  // count of open tasks and the source. The reader's zone is UTC, so the meeting's zone is named
  // after the time.
  Meeting m = meeting(S::Published);
  m.source = "calendar";
  std::string html = ui::meeting_card(m, "Clientes & co", 0, 0, 2, "UTC").str();
  EXPECT_TRUE(
      html.starts_with("<li class=\"card\">\n<a class=\"card-link\" href=\"/meetings/m1\"><span class=\"card-title\">"
                       "Daily &lt;1&gt;</span></a>\n<div class=\"card-meta\"><time"));
  EXPECT_TRUE(has(html, R"(<span class="chip"><span aria-hidden="true">▤</span> Clientes &amp; co</span>)"));
  EXPECT_TRUE(
      has(html, R"(<span class="muted">2 tarefas em aberto</span> <span class="muted">do calendário</span></div>)"));
  EXPECT_TRUE(has(html, R"(<span class="muted">(America/Sao_Paulo)</span>)"));
  EXPECT_TRUE(html.ends_with("</div>\n</li>"));
}

TEST(MeetingHead, TitleTimeBadgeAndTemplate) {
  Meeting m = meeting(domain::status::MeetingStatus::Review);
  // Without a start the head still has a time part, the "Sem horário" text. The whole output is
  // compared, so any change to the markup shows here.
  m.starts_at.reset();
  EXPECT_EQ(
      ui::meeting_head(m, "Geral", "UTC").str(),
      "<p><a href=\"/\">← Reuniões</a></p>\n<div class=\"page-head\"><h1>Daily &lt;1&gt;</h1><div class=\"meta\">"
      "<span class=\"muted\">Sem horário</span> <span class=\"badge s-review\"><span aria-hidden=\"true\">✎</span> "
      "Em revisão</span> <span class=\"chip\">Modelo: Geral</span></div></div>");
}

TEST(NotesPanel, GivenTextReplacesTheStoredNotes) {
  // The last argument is text to show in place of the stored notes. Without it the stored ones
  // fill the field. The revision goes along in a hidden field, so the save says which version of
  // the notes it started from.
  std::string stored = ui::notes_panel("c", "m1", 7, "stored <notes>", std::nullopt).str();
  EXPECT_TRUE(has(stored,
                  "<form method=\"post\" action=\"/meetings/m1/notes\" class=\"stack\" data-autosave-form>"
                  "<input type=\"hidden\" name=\"csrf\" value=\"c\"><input type=\"hidden\" name=\"revision\" "
                  "value=\"7\" data-revision>"));
  EXPECT_TRUE(has(stored, ">stored &lt;notes&gt;</textarea>"));
  EXPECT_TRUE(has(ui::notes_panel("c", "m1", 7, "stored", "typed").str(), ">typed</textarea>"));
}

TEST(ActionItems, LateTagInTheMeetingsZone) {
  // 02:00 UTC on 5 March is still 4 March in São Paulo.
  auto now = domain::time::parse_rfc3339("2025-03-05T02:00:00Z").value();
  Session s = session();
  std::vector<review::ActionItem> items(5);
  // Due on 3 March, the day before today in São Paulo, and still open: the one item of the five
  // that is late.
  items[0] = {"a1", "Enviar & revisar", std::nullopt, std::nullopt, "2025-03-03", false, "generated", {}, {}, {}};
  // The same due date as the first, but done, and a done item is never late.
  items[1] = {"a2", "Feita", std::nullopt, std::nullopt, "2025-03-03", true, "manual", {}, {}, {}};
  // Due today in São Paulo. Judged by the UTC date, already 5 March, it would wrongly count as
  // late.
  items[2] = {"a3", "Hoje", std::nullopt, std::nullopt, "2025-03-04", false, "edited", {}, {}, {}};
  // 30 February does not exist. A due date that is no real day gives no late tag and does not stop
  // the list.
  items[3] = {"a4", "Data ruim", std::nullopt, std::nullopt, "2025-02-30", false, "manual", {}, {}, {}};
  items[4] = {"a5", "Com dono", "p2", "Bia", std::nullopt, false, "manual", 1000, 2000, {"s9"}};
  std::vector<review::Attendee> attendees{{"p1", "Ana", std::nullopt, "manual", std::nullopt},
                                          {"p2", "Bia", std::nullopt, "manual", std::nullopt}};

  std::string view = ui::action_items(s, "m1", "America/Sao_Paulo", items, attendees, false, now).str();
  // Cuts one item out of the list, from the first address under its id to the end of its list
  // element, so a tag on a neighbour cannot be taken for its own. If the id is absent, substr
  // throws and the test fails.
  auto item = [&](const std::string& html, const std::string& id) {
    auto start = html.find("/actions/" + id + "/");
    return html.substr(start, html.find("</li>", start) - start);
  };
  EXPECT_TRUE(has(item(view, "a1"), "atrasada"));
  EXPECT_FALSE(has(item(view, "a2"), "atrasada"));
  EXPECT_FALSE(has(item(view, "a3"), "atrasada"));
  EXPECT_FALSE(has(item(view, "a4"), "atrasada"));
  EXPECT_TRUE(has(
      view,
      R"(<li class="action-view done" id="act-a2"><form method="post" action="/meetings/m1/actions/a2/done" class="inline">)"));
  // The form posts the state to change to, not the present one: a done item sends 0 and its button
  // offers to open it again.
  EXPECT_TRUE(has(
      view,
      R"(<input type="hidden" name="done" value="0"><button class="btn small ghost" type="submit" aria-label="Marcar como em aberto"><span aria-hidden="true">☑</span></button></form> <span>Feita</span> <span class="muted nowrap">prazo 03/03/2025</span> </li>)"))
      << "the due date in the one written form of every page";
  // This item has times and a segment, yet its element ends right after the owner: the reading
  // view leaves out the source link that the editing view below shows.
  EXPECT_TRUE(has(view, R"( <span>Com dono</span> <span class="chip">Bia</span> </li>)"));
  EXPECT_TRUE(has(view, R"(<span>Enviar &amp; revisar</span>)"));

  std::string edit = ui::action_items(s, "m1", "America/Sao_Paulo", items, attendees, true, now).str();
  EXPECT_TRUE(has(
      edit,
      R"(<li class="action-edit" id="act-a5"><form method="post" action="/meetings/m1/actions/a5" class="action-form"><input type="hidden" name="csrf" value="tok&quot;en">)"));
  EXPECT_TRUE(has(edit, R"(<option value="p2" selected>Bia</option>)"));
  EXPECT_TRUE(has(
      edit,
      R"(<a class="source" href="#seg-s9"><span aria-hidden="true">↳</span> Fonte 00:00:01–00:00:02</a> <span class="tag">escrito por você</span> <form method="post" action="/meetings/m1/actions/a5/delete" class="inline">)"));
  // The checked box has to be the only one and must lie between the save forms of a2 and a3, which
  // ties it to a2. The closing quote in the two searches below picks the save form's address over
  // longer ones such as the delete form's.
  auto checked = edit.find(R"(value="1" checked>)");
  ASSERT_NE(checked, std::string::npos);
  EXPECT_EQ(edit.find(R"(value="1" checked>)", checked + 1), std::string::npos) << "only the done item";
  EXPECT_LT(edit.find("/actions/a2\""), checked);
  EXPECT_GT(edit.find("/actions/a3\""), checked);
  EXPECT_TRUE(has(edit, R"(<span class="tag">rascunho gerado</span> <span class="tag late">)"));
}

TEST(SectionEditor, RegenerateFormUnlessAJobIsInFlight) {
  Session s = session();
  review::Section summary{"sec1", "summary", "Resumo", "Texto <b>", "generated", {}, std::nullopt, std::nullopt, ""};
  // Sets only the kind, the state and the payload, the parts that vary between these cases.
  auto job = [](std::string kind, std::string state, std::string_view payload) {
    jobs::JobView j;
    j.kind = std::move(kind);
    j.state = std::move(state);
    j.payload = jobs::Payload::parse(payload);
    return j;
  };
  // Each job names a section of its own, so the answer for a section shows which job was counted.
  // Only the first is both a regenerate job and still in flight.
  std::vector<jobs::JobView> jobs{job("regenerate", "pending", R"({"section_id":"sec1"})"),
                                  job("regenerate", "failed", R"({"section_id":"sec2"})"),
                                  job("regenerate", "succeeded", R"({"section_id":"sec3"})"),
                                  job("summarize", "running", R"({"section_id":"sec4"})")};
  const review::Regenerating regenerating = review::regenerating_of(jobs);
  EXPECT_TRUE(regenerating.any);
  EXPECT_TRUE(regenerating.has("sec1"));
  EXPECT_FALSE(regenerating.has("sec2"));
  EXPECT_FALSE(regenerating.has("sec3"));
  EXPECT_FALSE(regenerating.has("sec4")) << "only regenerate jobs";
  EXPECT_FALSE(regenerating.has("other"));
  // Leaving out the first job leaves none that counts, so any turns false.
  EXPECT_FALSE(review::regenerating_of(std::span(jobs).subspan(1)).any) << "failed, succeeded and other kinds";
  EXPECT_FALSE(review::regenerating_of({}).any);
  // Neither payload gives a section id as text. Such jobs still count as regenerating, but they
  // match no section: the number 1 is not read as the text "1".
  std::vector<jobs::JobView> odd{job("regenerate", "pending", "not json"),
                                 job("regenerate", "pending", R"({"section_id":1})")};
  EXPECT_TRUE(review::regenerating_of(odd).any);
  EXPECT_FALSE(review::regenerating_of(odd).has("1"));

  // The last argument says that this section is being regenerated. The hint then takes the place
  // of the regenerate form, so a second request cannot be sent from the page, while the heading
  // and the text stay in the form.
  std::string busy = ui::section_editor(s, "m1", summary, true).str();
  EXPECT_TRUE(has(busy, R"(<span class="hint" role="status">Regenerando esta seção…</span>)"));
  EXPECT_FALSE(has(busy, "/regenerate"));
  EXPECT_TRUE(has(busy, R"(<label>Título da seção<input name="heading" value="Resumo" maxlength="120"></label>)"));
  EXPECT_TRUE(has(
      busy,
      R"(<label>Texto<textarea name="body" maxlength="8000" required rows="4">Texto &lt;b&gt;</textarea></label>)"));
  std::string idle = ui::section_editor(s, "m1", summary, false).str();
  EXPECT_TRUE(has(idle, R"(action="/meetings/m1/sections/sec1/regenerate" class="inline">)"));

  // A decision has no heading to edit, so an empty one goes along in a hidden field, and the text
  // gets its own label and a smaller box. It offers no regeneration even when nothing is running.
  review::Section decision{"d1", "decision", "", "Vamos.", "manual", {}, std::nullopt, std::nullopt, ""};
  std::string d = ui::section_editor(s, "m1", decision, false).str();
  EXPECT_TRUE(d.starts_with(R"(<article class="section-edit" id="sec-d1">)"));
  EXPECT_TRUE(has(
      d,
      R"(<input type="hidden" name="heading" value=""><label>Decisão<textarea name="body" maxlength="8000" required rows="2">)"));
  EXPECT_FALSE(has(d, "/regenerate"));
  // The remove form comes last and carries its own escaped token, being separate from the form
  // that saves the text.
  EXPECT_TRUE(d.ends_with(
      R"(<form method="post" action="/meetings/m1/sections/d1/delete" class="inline"><input type="hidden" name="csrf" value="tok&quot;en"><button class="btn small ghost" type="submit">Remover</button></form></div></article>)"));
  expect_csp_clean(d);
}

}  // namespace
