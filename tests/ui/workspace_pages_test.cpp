// The people, person, decisions and search pages drawn from values.
//
// Covers src/ui/people_page.cpp, src/ui/person_page.cpp, src/ui/decisions_page.cpp and src/ui/search_page.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "notes/decisions.hpp"
#include "search/search.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"
#include "ui/decisions_page.hpp"
#include "ui/people_page.hpp"
#include "ui/person_page.hpp"
#include "ui/search_page.hpp"
#include "workspace/people.hpp"

using core::Session;
using decisions::Decision;
using people::Person;

namespace {

using Opt = std::optional<std::string>;

using testsupport::has;
using testsupport::occurrences;

// The session that the page tests share. Its zone is three hours behind UTC on the dates used
// here, so the stamp 2025-03-05T12:30Z that recurs in the helpers has to come out as "qua 05/03
// 09:30". Another zone would change the times expected on the people, person and decisions pages.
Session viewer() {
  Session s;
  s.id = "u1";
  s.email = "eu@example.com";
  s.timezone = "America/Sao_Paulo";
  s.csrf = "tok";
  return s;
}

// ---- people ----

Person person(std::string key, std::string name, Opt company, std::uint64_t meetings = 1, std::int64_t open = 0) {
  // Positional initialisation, so the order of the fields matters: the third value is the email,
  // always absent here, and the last two are the number of meetings and of open tasks. Both are
  // integers, so swapping them would still compile and show up only in the card texts.
  return Person{
      std::move(key), std::move(name), std::nullopt, std::move(company), "2025-03-05T12:30:00.000Z", meetings, open};
}

// The page gets the people left after filtering and the total before it as separate arguments, so
// a case can claim 40 people while building two at most.
TEST(PeopleDirectoryPage, BodyByCase) {
  // One person with a company and one without. Bia does not match the filter "ana" used below, yet
  // "2 de 40" is expected: the page counts the list it is handed and does not filter again.
  const std::vector<Person> two = {person("e:a@b.com", "Ana", "b.com"), person("n:bia", "Bia", std::nullopt)};
  struct Case {
    std::string why;
    std::vector<Person> shown;
    std::size_t total;
    std::string filter;
    std::vector<std::string> present, absent;
  };
  // An empty list has two meanings, told apart by the total: 0 of 0 gives the first-use sentence
  // without a form, while 0 of 40 keeps the form so that the typed text can be corrected. The
  // filter comes back in both the sentence and the input, hence "<x>" is expected as "&lt;x&gt;"
  // in each. Three spaces count as no filter.
  const std::vector<Case> cases = {
      {"nobody at all: no form",
       {},
       0,
       "",
       {R"(<p class="empty">Ainda não há pessoas. Elas aparecem aqui quando você importa eventos da agenda ou adiciona participantes a uma nota.</p>)"},
       {"role=\"search\"", "people-group"}},
      {"the filter leaves nobody: the typed text escaped, the form keeps it",
       {},
       40,
       "<x>",
       {R"(<p class="empty" role="status">Ninguém encontrado para “&lt;x&gt;”. <a href="/people">Ver todas</a></p>)",
        R"(<input id="people-q" type="search" name="q" value="&lt;x&gt;" maxlength="120" placeholder="Nome, e-mail ou empresa">)"},
       {"people-group"}},
      {"a filter that leaves some shows the status line",
       two,
       40,
       "ana",
       {R"(<p role="status">2 de 40 pessoas. <a href="/people">Limpar</a></p>)",
        R"(<form role="search" method="get" action="/people" class="search-inline"><label class="sr-only" for="people-q">Buscar pessoas</label>)"},
       {}},
      {"a blank filter shows no status line", two, 2, "   ", {"people-group"}, {"pessoas. <a", "Limpar"}},
  };
  for (const Case& c : cases) {
    const std::string html = ui::people(viewer(), nullptr, c.shown, c.total, c.filter);
    EXPECT_TRUE(has(html, "<h1>Pessoas</h1>")) << c.why;
    // EXPECT rather than ASSERT, so one run reports every fragment that fails in every case. The
    // whole page is printed for a missing fragment, since the difference is often a single
    // character of markup.
    for (const std::string& p : c.present) EXPECT_TRUE(has(html, p)) << c.why << ": " << p << "\n" << html;
    for (const std::string& a : c.absent) EXPECT_FALSE(has(html, a)) << c.why << ": " << a;
  }
}

TEST(PeopleDirectoryPage, GroupsCardsAndLinks) {
  // The order is deliberate: b.com, no company, a.com, b.com again. Duda has to join the first
  // group although two others stand between, and Zé, second in the list, has to move to the last
  // group.
  const std::vector<Person> shown = {person("e:ana+x@b.com", "Ana & Cia", "b.com", 1, 2),
                                     person("n:zé", "Zé", std::nullopt, 3), person("e:c@a.com", "Caio", "a.com", 2),
                                     person("e:d@b.com", "Duda", "b.com", 1)};
  const std::string html = ui::people(viewer(), nullptr, shown, 4, "");
  const auto b = html.find("<h2>b.com</h2>"), a = html.find("<h2>a.com</h2>"), none = html.find("<h2>Sem empresa</h2>");
  // These stop the test because npos is the largest value of its type: with the "Sem empresa"
  // heading missing, the comparison a < none would still hold.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(none, std::string::npos);
  EXPECT_TRUE(b < a && a < none) << "groups in order of first appearance, no company last";
  EXPECT_LT(html.find("Ana &amp; Cia"), html.find("Duda")) << "list order inside a group";
  // Together with the next line this places Duda between the two headings, which shows membership
  // of the b.com group. It also catches a missing Duda, whose npos would pass the comparison with
  // Ana above.
  EXPECT_GT(html.find("Duda"), b);
  EXPECT_LT(html.find("Duda"), a);
  // The key's "+" has to be written %2B, because a bare "+" in a query string is read back as a
  // space and the link would then ask for another key. The name is escaped for HTML instead, "&"
  // becoming "&amp;".
  EXPECT_TRUE(has(
      html,
      R"(<li class="card"><a class="card-link" href="/people/view?key=e%3Aana%2Bx%40b.com"><span class="card-title">Ana &amp; Cia</span></a>)"
      R"(<div class="card-meta">1 reunião · última em qua 05/03 09:30 · <span class="ready warn">2 em aberto</span></div></li>)"))
      << html;
  // Zé has three meetings and no open tasks: the plural form, and the line ends after the time
  // with no trailing separator.
  EXPECT_TRUE(has(html, R"(<div class="card-meta">3 reuniões · última em qua 05/03 09:30</div>)"));
  // Outside ASCII the key is encoded byte by byte from its UTF-8 form, so "é" gives %C3%A9.
  EXPECT_TRUE(has(html, R"(href="/people/view?key=n%3Az%C3%A9")"));
  // Ana alone has open tasks, so a second match would mean that a zero count is drawn too.
  EXPECT_EQ(occurrences(html, "ready warn"), 1u) << "no open part without open tasks";
}

// ---- one person ----

people::Page person_page() {
  // A page with a gap in each part: no email or company, no decisions, a meeting without a time
  // and with a status word that is not a known one, and an open item without a due date. Tests
  // copy it and fill or clear what they need.
  people::Page p;
  p.person = Person{"n:bia", "Bia <3", std::nullopt, std::nullopt, "2025-03-05T12:30:00.000Z", 2, 1};
  p.meetings = {people::PersonMeeting{"m2", "Retro", "published", "2025-03-05T12:30:00.000Z"},
                people::PersonMeeting{"m1", "Kickoff", "odd", std::nullopt}};
  p.open_items = {people::OpenItem{"Enviar deck", "m2", "Retro", "2025-03-07"},
                  people::OpenItem{"Ligar", "m1", "Kickoff", std::nullopt}};
  return p;
}

// An event on 2025-03-06 from 15:00 to 16:00 UTC, shown to the viewer as "qui 06/03 12:00". With a
// note it carries the meeting id m9, which turns the button that prepares notes into a link to the
// existing note.
calendars::Shown event(std::string title, bool with_note) {
  calendars::Shown s;
  s.key = "c1~" + title;
  s.calendar = "Trabalho";
  // sys_days counts from midnight UTC, so the hours added are UTC hours, whatever the zone of the
  // machine running the test.
  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 6} + std::chrono::hours{15};
  s.event = providers::calendar::CalendarEvent::timed(title, title, start, start + std::chrono::hours{1});
  if (with_note) s.meeting_id = "m9";
  return s;
}

TEST(PersonPage, SectionsInOrderWithTheirEmptySentences) {
  const std::string html = ui::person(viewer(), nullptr, person_page(), {});
  // The flag says whether the fragment must be present (true) or absent (false). Several fragments
  // run across the end of one section and the start of the next, so they fix the order of the
  // sections as well as their content, line breaks included.
  const testsupport::Fragment fragments[] = {
      {"<title>Bia &lt;3 · Tallyroom</title>", true, "the title, escaped"},
      {"<p><a href=\"/people\">← Pessoas</a></p><h1>Bia &lt;3</h1><p class=\"lead\"></p>\n"
       "<section class=\"panel\" aria-labelledby=\"next-h\"><h2 id=\"next-h\">Próximas reuniões</h2>"
       "<p class=\"empty\">Nada marcado com essa pessoa nos próximos 30 dias.</p></section>\n",
       true, "the next meetings' panel says there are none"},
      {R"(<li>Enviar deck <span class="muted">· <a href="/meetings/m2">Retro</a> · prazo 07/03/2025</span></li>)", true,
       "an open item with its meeting and due date"},
      {R"(<li>Ligar <span class="muted">· <a href="/meetings/m1">Kickoff</a></span></li>)", true,
       "an open item without a due date"},
      {"decided-h", false, "no decisions, no section"},
      {R"(</section>)"
       "\n"
       R"(<section aria-labelledby="met-h"><h2 id="met-h">Reuniões (2)</h2><ul class="cards">)",
       true, "the meetings' section with its count"},
      {R"(<a class="card-link" href="/meetings/m2"><span class="card-title">Retro</span></a><div class="card-meta"><time datetime="2025-03-05T12:30:00+00:00">qua 05/03 09:30</time> <span class="badge s-published">)",
       true, "the viewer's zone twice: no zone note"},
      {R"(<div class="card-meta"><span class="muted">Sem horário</span> <span class="badge s-draft">)", true,
       "an unknown status word shows the draft badge"},
  };
  testsupport::expect_fragments(html, fragments);

  // Open items alone are cleared, so the sentence checked comes from that section and not from the
  // panel of next meetings, which has its own.
  people::Page empty = person_page();
  empty.open_items.clear();
  EXPECT_TRUE(has(ui::person(viewer(), nullptr, empty, {}), R"(<p class="empty">Nada em aberto com essa pessoa.</p>)"));
}

// The counterpart of the test above: the parts that were empty there are filled here.
TEST(PersonPage, LeadDecisionsAndEvents) {
  people::Page p = person_page();
  p.person.email = "bia@acme.com";
  p.person.company = "acme.com";
  p.decisions = {people::PersonDecision{"Adotar <beta>", "m2", "Retro"}};
  // One event of each kind, to see both actions in the same list.
  const std::vector<calendars::Shown> next = {event("Demo", false), event("Revisão", true)};
  const std::string html = ui::person(viewer(), nullptr, p, next);
  // The address is split before the "@" with a <wbr>, so a long one can wrap there; the title
  // attribute keeps it in one piece.
  EXPECT_TRUE(has(
      html,
      R"(<p class="lead"><span class="email" title="bia@acme.com"><span>bia</span><wbr><span>@acme.com</span></span> · acme.com</p>)"));
  EXPECT_TRUE(has(
      html,
      R"(<section class="panel" aria-labelledby="decided-h"><h2 id="decided-h">Decidido com essa pessoa</h2>)"
      R"(<ul class="plain"><li>Adotar &lt;beta&gt; <span class="muted">· <a href="/meetings/m2">Retro</a></span></li></ul></section>)"));
  EXPECT_TRUE(has(
      html,
      R"(<button class="btn primary small" type="submit" aria-label="Preparar notas: Demo">Preparar notas</button></form> <strong>Demo</strong> <span class="muted">· qui 06/03 12:00 · Trabalho</span></li>)"))
      << html;
  EXPECT_TRUE(has(html, R"(<li><a class="btn small" href="/meetings/m9">Abrir nota</a> <strong>Revisão</strong>)"));

  // With the email gone the company stands alone, without the " · " that joined the two.
  p.person.email.reset();
  EXPECT_TRUE(has(ui::person(viewer(), nullptr, p, {}), R"(<p class="lead">acme.com</p>)"));
}

// ---- decisions ----

std::vector<Decision> some_decisions(std::size_t n, bool published = true) {
  // Builds the rows of one page, not of the whole result: the total goes to the page separately.
  // Published is the default, so these cards carry no "nota em revisão" mark.
  std::vector<Decision> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Decision{fmt::format("Decisão {}", i + 1), "m1", "Retro", "2025-03-05T12:30:00.000Z", published});
  return out;
}

TEST(DecisionsPage, CountsPagerAndEmptyStates) {
  struct Case {
    std::string why;
    std::size_t shown, total;
    std::string filter;
    std::int64_t page;
    std::vector<std::string> present, absent;
  };
  // The ranges follow from 50 decisions a page: page 2 starts at (2 - 1) * 50 + 1 = 51, and page 3
  // starts at 101, where its 20 rows end at 120. With no rows, the total decides the message: 0
  // means that nothing matched, 120 means that the page number is past the end. Links encode
  // twice: the filter's "&" becomes %26, while the "&" between parameters becomes "&amp;" for the
  // attribute.
  const std::vector<Case> cases = {
      {"nothing at all: no form, no download",
       0,
       0,
       "",
       1,
       {R"(<p class="empty">Ainda não há decisões. Elas aparecem aqui quando uma nota é revisada.</p>)"},
       {"role=\"search\"", "decisions.csv"}},
      {"a blank filter counts as none", 0, 0, "  ", 1, {"Ainda não há decisões."}, {"role=\"search\""}},
      {"nothing matches the filter",
       0,
       0,
       "<beta>",
       1,
       {R"(<p class="empty" role="status">Nenhuma decisão com “&lt;beta&gt;”. <a href="/decisions">Ver todas</a></p>)",
        R"(<input id="decisions-q" type="search" name="q" value="&lt;beta&gt;" maxlength="120" placeholder="Ex.: piloto, preço, beta">)"},
       {}},
      {"one",
       1,
       1,
       "",
       1,
       {R"(<p role="status">1 decisão. <a href="/decisions.csv?q=" download>Baixar como planilha (.csv)</a></p>)"},
       {"toolbar"}},
      {"seven, no pager", 7, 7, "", 1, {"<p role=\"status\">7 decisões. "}, {"toolbar"}},
      {"page 2 of 120",
       50,
       120,
       "",
       2,
       {"51–100 de 120 decisões.",
        R"(<nav class="toolbar" aria-label="Páginas de decisões"><a class="btn" rel="prev" href="/decisions?q=&amp;page=1">← Anteriores</a> )"
        R"(<a class="btn" rel="next" href="/decisions?q=&amp;page=3">Próximas →</a></nav>)"},
       {}},
      {"the last page",
       20,
       120,
       "",
       3,
       {"101–120 de 120 decisões.", R"(rel="prev" href="/decisions?q=&amp;page=2")"},
       {"rel=\"next\""}},
      {"a page past the end",
       0,
       120,
       "preço beta",
       99,
       {R"(<p class="empty" role="status">Esta página não existe. <a href="/decisions?q=pre%C3%A7o+beta">Voltar ao início</a></p>)"},
       {"<ul class=\"cards\">"}},
      {"the filter: escaped in the input, form-encoded in the links",
       50,
       60,
       "preço & beta",
       1,
       {R"(value="preço &amp; beta")", R"(href="/decisions.csv?q=pre%C3%A7o+%26+beta")",
        R"(href="/decisions?q=pre%C3%A7o+%26+beta&amp;page=2")"},
       {}},
  };
  for (const Case& c : cases) {
    // The rows must outlive the call that draws them, and their number has to agree with the
    // case's page: 50 on a full one, 20 on the last of 120.
    const auto shown = some_decisions(c.shown);
    const std::string html = ui::decisions(viewer(), nullptr, shown, c.total, c.filter, c.page);
    EXPECT_TRUE(has(html, "<h1>Decisões</h1>")) << c.why;
    for (const std::string& p : c.present) EXPECT_TRUE(has(html, p)) << c.why << ": " << p << "\n" << html;
    for (const std::string& a : c.absent) EXPECT_FALSE(has(html, a)) << c.why << ": " << a;
  }
}

// The meta line is one run of text whose separators stand only between two parts, each bound to
// the part before it (a no-break space), so that a wrapped line never starts with a lone "·".
TEST(DecisionsPage, CardShowsTheMeetingAndTheReviewMark) {
  // Three combinations of the optional parts: a time and a mark, neither, and a mark alone. A
  // stamp that cannot be read and an empty one are both treated as no time.
  std::vector<Decision> shown = {
      Decision{"Adotar <beta>", "m1", "Retro & cia", "2025-03-05T12:30:00.000Z", false},
      Decision{"Manter", "m2", "Kickoff", "not a date", true},
      Decision{"Rever", "m3", "Daily", "", false},
  };
  const std::string html = ui::decisions(viewer(), nullptr, shown, 3, "", 1);
  EXPECT_TRUE(has(
      html,
      R"(<li class="card"><p>Adotar &lt;beta&gt;</p><div class="card-meta"><span><a href="/meetings/m1">Retro &amp; cia</a>)"
      R"(&nbsp;· <span class="nowrap">qua 05/03 09:30</span>&nbsp;· nota em revisão</span></div></li>)"))
      << html;
  EXPECT_TRUE(has(
      html,
      R"(<li class="card"><p>Manter</p><div class="card-meta"><span><a href="/meetings/m2">Kickoff</a></span></div></li>)"))
      << "no time and published: nothing after the meeting";
  // With the time missing, the mark follows the meeting after a single separator; two in a row
  // would mean that separators are tied to the parts left out.
  EXPECT_TRUE(has(
      html, R"(<div class="card-meta"><span><a href="/meetings/m3">Daily</a>&nbsp;· nota em revisão</span></div>)"));
}

// ---- search ----

search::Hit hit(std::string id) {
  // Title and snippet are HTML already, with <mark> around the match and "&amp;" escaped. The page
  // has to write them as they are: escaping again would show the tags as text.
  search::Hit h;
  h.meeting.id = std::move(id);
  h.meeting.timezone = "America/Sao_Paulo";
  h.meeting.starts_at = "2025-03-05T12:30:00.000Z";
  h.meeting.status = core::MeetingStatus::Published;
  h.title = "<mark>Orçamento</mark> &amp; metas";
  h.snippet = "falamos do <mark>orçamento</mark>";
  return h;
}

// The number of hits is independent of the total and the page, so a case can describe page 5 of
// ten results with nothing on it. The ids run from m1.
search::Results results(std::vector<std::string> terms, std::size_t hits, std::int64_t total, std::int64_t page) {
  search::Results r;
  r.terms = std::move(terms);
  for (std::size_t i = 0; i < hits; ++i) r.hits.push_back(hit(fmt::format("m{}", i + 1)));
  r.total = total;
  r.page = page;
  return r;
}

TEST(SearchPage, BodyByCase) {
  struct Case {
    std::string why, query;
    search::Results result;
    bool recent;
    std::string title;
    std::vector<std::string> present, absent;
  };
  // Empty terms cover two situations, told apart by the query: blanks ask for a search, while "a"
  // is told to use a longer word. The tab title looks at the raw text, so two spaces already give
  // "Resultados". With 30 results a page, page 2 of 31 reads "31–31". The pager keeps
  // "ordem=recentes" when that order is active, whereas the links that switch order go back to
  // page 1.
  const std::vector<Case> cases = {
      {"no text",
       "",
       results({}, 0, 0, 1),
       false,
       "Buscar",
       {R"(<p class="empty">Busque por pessoa, assunto ou decisão. A busca olha títulos, pautas, notas, resumos e tarefas.</p>)"},
       {}},
      {"only blanks: no text, but the title says results",
       "  ",
       results({}, 0, 0, 1),
       false,
       "Resultados",
       {"Busque por pessoa"},
       {}},
      {"one letter",
       "a",
       results({}, 0, 0, 1),
       false,
       "Resultados",
       {R"(<p class="empty">Use pelo menos uma palavra com duas letras.</p>)"},
       {}},
      {"no match",
       "<zz>",
       results({"zz"}, 0, 0, 1),
       false,
       "Resultados",
       {R"(<p class="empty" role="status">Nada encontrado para “&lt;zz&gt;”. Tente outra palavra.</p>)"},
       {}},
      {"a page past the end",
       "orçamento metas",
       results({"orçamento", "metas"}, 0, 10, 5),
       false,
       "Resultados",
       {R"(<p class="empty" role="status">Esta página não existe. <a href="/search?q=orçamento+metas">Voltar ao início dos resultados</a>.</p>)"},
       {}},
      {"31 by relevance, first page",
       "orçamento",
       results({"orçamento"}, 30, 31, 1),
       false,
       "Resultados",
       {R"(<p role="status">1–30 de 31 resultados.</p>)",
        R"(<p class="hint">Ordem: <strong aria-current="true">Mais relevantes</strong> · <a href="/search?q=orçamento&amp;page=1&amp;ordem=recentes">Mais recentes</a></p>)",
        R"(<nav class="toolbar" aria-label="Páginas de resultados"><a class="btn" rel="next" href="/search?q=orçamento&amp;page=2">Próximos →</a></nav>)"},
       {"rel=\"prev\""}},
      {"31 newest first, second page",
       "orçamento",
       results({"orçamento"}, 1, 31, 2),
       true,
       "Resultados",
       {R"(<p role="status">31–31 de 31 resultados.</p>)",
        R"(Ordem: <a href="/search?q=orçamento&amp;page=1">Mais relevantes</a> · <strong aria-current="true">Mais recentes</strong>)",
        R"(<nav class="toolbar" aria-label="Páginas de resultados"><a class="btn" rel="prev" href="/search?q=orçamento&amp;page=1&amp;ordem=recentes">← Anteriores</a></nav>)"},
       {"rel=\"next\""}},
      {"exactly one",
       "orçamento",
       results({"orçamento"}, 1, 1, 1),
       false,
       "Resultados",
       {R"(<p role="status">1 resultado.</p>)"},
       {"toolbar"}},
      {"a few",
       "orçamento",
       results({"orçamento"}, 3, 3, 1),
       false,
       "Resultados",
       {R"(<p role="status">3 resultados.</p>)"},
       {"toolbar"}},
  };
  for (const Case& c : cases) {
    const std::string html = ui::search(viewer(), nullptr, c.query, c.result, c.recent);
    // The title is checked with its tags, so "Buscar" in the heading or the form cannot satisfy
    // it.
    EXPECT_TRUE(has(html, "<title>" + c.title + " · Tallyroom</title>")) << c.why;
    EXPECT_TRUE(
        has(html, "<h1>Buscar</h1>\n<form role=\"search\" method=\"get\" action=\"/search\" class=\"search-big\">"))
        << c.why;
    for (const std::string& p : c.present) EXPECT_TRUE(has(html, p)) << c.why << ": " << p << "\n" << html;
    for (const std::string& a : c.absent) EXPECT_FALSE(has(html, a)) << c.why << ": " << a;
  }
}

TEST(SearchPage, SnippetLinesAreSeparated) {
  search::Results r = results({"piloto"}, 1, 1, 1);
  // Three pieces of text over four lines, one of them blank, with stray spaces around the breaks.
  // Pieces are trimmed and the blank one dropped, which leaves exactly two separators; the marks
  // pass through untouched.
  r.hits[0].snippet = "…Preço do <mark>piloto</mark>\nData do beta \n\n Plano…";
  const std::string html = ui::search(viewer(), nullptr, "piloto", r, false);
  EXPECT_TRUE(has(html, R"(<p class="snippet">…Preço do <mark>piloto</mark> · Data do beta · Plano…</p>)")) << html;
}

TEST(SearchPage, CardsWriteTheMarkedTextAsItCameAndLinkWithTheTerms) {
  Session s = viewer();
  // Differs from the meeting's zone on purpose. The card keeps the meeting's own time, 09:30,
  // where Lisbon would read 12:30, and so has to name the zone beside it.
  s.timezone = "Europe/Lisbon";
  // The typed text has a capital and two spaces, the terms have neither. The input must give back
  // what was typed, while the card's link is built from the terms joined with "+".
  const std::string html = ui::search(s, nullptr, "Orçamento  metas", results({"orçamento", "metas"}, 1, 1, 1), false);
  EXPECT_TRUE(
      has(html, R"(<input id="q2" type="search" name="q" value="Orçamento  metas" maxlength="200" autofocus>)"));
  EXPECT_TRUE(has(
      html,
      R"(<li class="card"><a class="card-link" href="/meetings/m1?q=orçamento+metas"><span class="card-title"><mark>Orçamento</mark> &amp; metas</span></a>)"
      R"(<p class="snippet">falamos do <mark>orçamento</mark></p><div class="card-meta"><time datetime="2025-03-05T12:30:00+00:00">qua 05/03 09:30</time> )"
      R"(<span class="muted">(America/Sao_Paulo)</span> <span class="badge s-published">)"))
      << html;
}

}  // namespace
