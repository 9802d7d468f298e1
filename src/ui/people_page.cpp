/*
 * Draws the directory of people as one HTML document, built from the inside out: a card for each
 * person, a list for each company, then the page around them. The session's time zone is resolved
 * once and handed down, so that the dates are in the reader's zone. The body takes one of three
 * shapes: nobody known at all, nobody left by the filter, or the groups.
 */
#include "ui/people_page.hpp"

#include "core/auth.hpp"
#include "domain/people.hpp"
#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

using domain::people::Person;
using html::trusted;

// The human time of a stored instant; empty when there is none or it does not parse.
std::string human_or_empty(const std::optional<std::string>& stamp, const domain::time::Zone& viewer) {
  auto at = stamp ? domain::time::parse_rfc3339(*stamp) : std::nullopt;
  return at ? domain::time::human(*at, viewer) : std::string();
}

// The key is encoded because it becomes a query value, where a raw “+” would be read as a space
// and a raw “&” would start another parameter. The count of open items shows only above zero: with
// 2 the line ends in “· 2 em aberto”, with 0 it ends at the date.
Html person_card(const Person& p, const domain::time::Zone& viewer) {
  Html open;
  if (p.open_items > 0) open = html::format(R"( · <span class="ready warn">{} em aberto</span>)", p.open_items);
  return html::format(R"(<li class="card"><a class="card-link" href="{}"><span class="card-title">{}</span></a>)"
                      R"(<div class="card-meta">{} · última em {}{}</div></li>)",
                      "/people/view?key=" + domain::percent::form_encode(p.key), p.name,
                      counted(p.meetings, "reunião", "reuniões"), human_or_empty(p.last_meeting, viewer), open);
}

Html groups(std::span<const Person> shown, const domain::time::Zone& viewer) {
  Html out;
  for (const domain::people::CompanyGroup& g : domain::people::by_company(shown)) {
    Html cards;
    for (const Person& p : g.people) cards += person_card(p, viewer);
    // The line break goes between groups: three groups get two.
    if (!out.empty()) out += trusted("\n");
    out += html::format(R"(<section class="people-group"><h2>{}</h2><ul class="cards">{}</ul></section>)", g.company,
                        cards);
  }
  return out;
}

Html search_form(std::string_view filter) {
  return html::format(
      R"(<form role="search" method="get" action="/people" class="search-inline">)"
      R"(<label class="sr-only" for="people-q">Buscar pessoas</label>)"
      R"(<input id="people-q" type="search" name="q" value="{}" maxlength="120" placeholder="Nome, e-mail ou empresa">)"
      R"(<button class="btn" type="submit">Buscar</button></form>)",
      filter);
}

}  // namespace

std::string people(const core::Session& session, const capture::LiveBanner* banner, std::span<const Person> shown,
                   std::size_t total, std::string_view filter) {
  const domain::time::Zone viewer = domain::time::zone_or_utc(session.timezone);
  Html body = trusted(
      "<h1>Pessoas</h1>\n<p class=\"lead\">Quem esteve nas suas reuniões, agrupado pela empresa do e-mail. "
      "Nada aqui é compartilhado.</p>\n");
  // Tested before the filtered list: with nobody at all, the sentence about a search without
  // results would mislead, and a search form would have nothing to find.
  if (total == 0) {
    body += trusted(
        R"(<p class="empty">Ainda não há pessoas. Elas aparecem aqui quando você importa eventos da agenda ou adiciona participantes a uma nota.</p>)");
  } else {
    body += search_form(filter) + trusted("\n");
    if (shown.empty()) {
      body += html::format(
          R"(<p class="empty" role="status">Ninguém encontrado para “{}”. <a href="/people">Ver todas</a></p>)",
          filter);
    } else {
      // A filter of blanks alone counts as none, so no count is shown. With 3 of 40 left the line
      // reads “3 de 40 pessoas.”
      if (!domain::text::trim(filter).empty())
        body += html::format(R"(<p role="status">{} de {} pessoas. <a href="/people">Limpar</a></p>)", shown.size(),
                             total) +
                trusted("\n");
      body += groups(shown, viewer);
    }
  }
  return layout(signed_in("Pessoas", session, banner, std::nullopt, std::nullopt), body);
}

}  // namespace ui
