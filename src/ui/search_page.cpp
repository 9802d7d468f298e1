/*
 * Builds the HTML of the search page from a finished result; it runs no search itself. search()
 * joins the result's terms into link form, picks one body out of five cases and sets it under the
 * form inside the shared layout. Where there are hits, hits() makes the count line, the order
 * switch, the cards and the pager. The links are built from the result's terms, while the form and
 * the nothing-found message show the query text itself.
 */
#include "ui/search_page.hpp"

#include <fmt/format.h>

#include "core/auth.hpp"
#include "domain/text.hpp"
#include "search/search.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

using html::trusted;

// The search terms as the links carry them: joined with "+". Terms hold only letters and
// digits, so they need no further encoding.
std::string joined_terms(const search::Results& r) {
  std::string out;
  for (const std::string& t : r.terms) {
    // The separator goes before every term but the first, so "plano" and "meta" give "plano+meta",
    // and no terms give an empty string. In a query string "+" reads as a space, so the link asks
    // for the same words.
    if (!out.empty()) out += '+';
    out += t;
  }
  return out;
}

// "/search?q={terms}&page={n}", with "&ordem=recentes" for the newest-first order.
std::string result_address(std::string_view terms, std::int64_t page, bool recent) {
  // The page is written even when it is 1, while relevance order is told by the absence of
  // "ordem". Terms "plano+meta", page 2, newest first give
  // "/search?q=plano+meta&page=2&ordem=recentes".
  return fmt::format("/search?q={}&page={}{}", terms, page, recent ? "&ordem=recentes" : "");
}

Html search_form(std::string_view query) {
  return html::format(R"(<form role="search" method="get" action="/search" class="search-big">)"
                      R"(<label for="q2">O que você procura?</label><div class="row">)"
                      R"(<input id="q2" type="search" name="q" value="{}" maxlength="200" autofocus>)"
                      R"(<button class="btn primary" type="submit">Buscar</button></div></form>)",
                      query);
}

// The current order is plain marked text and only the other one is a link. That link goes to page
// 1, because a position in one order means nothing in the other.
Html order_choice(std::string_view terms, bool recent) {
  constexpr std::string_view relevant = R"(<strong aria-current="true">Mais relevantes</strong>)";
  constexpr std::string_view newest = R"(<strong aria-current="true">Mais recentes</strong>)";
  if (recent)
    return html::format(R"(<a href="{}">Mais relevantes</a> · {})", result_address(terms, 1, false), trusted(newest));
  return html::format(R"({} · <a href="{}">Mais recentes</a>)", trusted(relevant), result_address(terms, 1, true));
}

// "Anteriores" depends on the page number alone and "Próximos" on `more`, which the caller works
// out from the total. With neither link the result is empty, so no bare nav element is drawn.
Html pager(std::string_view terms, std::int64_t page, bool recent, bool more) {
  Html links;
  if (page >= 2)
    links += html::format(R"(<a class="btn" rel="prev" href="{}">← Anteriores</a>)",
                          result_address(terms, page - 1, recent));
  if (more) {
    if (!links.empty()) links += trusted(" ");
    links +=
        html::format(R"(<a class="btn" rel="next" href="{}">Próximos →</a>)", result_address(terms, page + 1, recent));
  }
  if (links.empty()) return {};
  return html::format(R"(<nav class="toolbar" aria-label="Páginas de resultados">{}</nav>)", links);
}

Html result_card(const search::Hit& hit, std::string_view terms, std::string_view viewer_zone) {
  const core::Meeting& m = hit.meeting;
  std::optional<std::string_view> starts;
  // `starts` only views text owned by `hit`, which outlives this call. A meeting without a start
  // leaves it empty for when() to handle.
  if (m.starts_at) starts = *m.starts_at;
  // The title and the snippet come escaped from the search, with the matches marked; the lines
  // of the snippet (a heading and its text, two sections) are told apart by a separator.
  return html::format(R"(<li class="card"><a class="card-link" href="{}"><span class="card-title">{}</span></a>)"
                      R"(<p class="snippet">{}</p><div class="card-meta">{} {}</div></li>)",
                      fmt::format("/meetings/{}?q={}", m.id, terms), trusted(hit.title),
                      trusted(domain::text::lines_joined(hit.snippet, " · ")), when(starts, m.timezone, viewer_zone),
                      badge(m.status));
}

Html hits(const search::Results& r, std::string_view terms, bool recent, std::string_view viewer_zone) {
  const auto size = search::kPageSize;
  // Positions count from 1. If the page size were 20, page 3 with 5 hits would give 41 and 45;
  // `last` uses the hits really returned, so a short final page ends at the right number.
  const std::int64_t first = (r.page - 1) * size + 1;
  const std::int64_t last = (r.page - 1) * size + static_cast<std::int64_t>(r.hits.size());
  std::string count;
  if (r.total == 1) count = "1 resultado.";
  else if (r.total > size) count = fmt::format("{}–{} de {} resultados.", first, last, r.total);
  else count = fmt::format("{} resultados.", r.total);
  Html cards;
  for (const search::Hit& h : r.hits) cards += result_card(h, terms, viewer_zone);
  Html out = html::format(R"(<p role="status">{}</p>)"
                          "\n"
                          R"(<p class="hint">Ordem: {}</p>)"
                          "\n"
                          R"(<ul class="cards">{}</ul>)",
                          count, order_choice(terms, recent), cards);
  // There is a next page only while `last` is below the total: 40 of 45 gives the link, 45 of 45
  // does not.
  if (Html p = pager(terms, r.page, recent, last < r.total); !p.empty()) out += trusted("\n") + p;
  return out;
}

}  // namespace

std::string search(const core::Session& session, const capture::LiveBanner* banner, std::string_view query,
                   const search::Results& result, bool recent) {
  const std::string viewer_zone = domain::time::zone_or_utc(session.timezone).name();
  const std::string terms = joined_terms(result);
  Html body;
  // The order of these tests matters: a blank query must be caught before the test for missing
  // terms, or it would get the advice about word length instead of the invitation.
  if (domain::text::trim(query).empty()) {
    body = trusted(
        R"(<p class="empty">Busque por pessoa, assunto ou decisão. A busca olha títulos, pautas, notas, resumos e tarefas.</p>)");
  } else if (result.terms.empty()) {
    body = trusted(R"(<p class="empty">Use pelo menos uma palavra com duas letras.</p>)");
  } else if (!result.hits.empty()) {
    body = hits(result, terms, recent, viewer_zone);
  } else if (result.page > 1 && result.total > 0) {
    // Reached when the page number lies past the end, for example page 9 of a search with 45
    // results. The link leaves out page and order, so it returns to the start in relevance order.
    body = html::format(
        R"(<p class="empty" role="status">Esta página não existe. <a href="{}">Voltar ao início dos resultados</a>.</p>)",
        "/search?q=" + terms);
  } else {
    body = html::format(R"(<p class="empty" role="status">Nada encontrado para “{}”. Tente outra palavra.</p>)", query);
  }
  Html page = trusted("<h1>Buscar</h1>\n") + search_form(query) + trusted("\n") + body;
  return layout(signed_in(query.empty() ? "Buscar" : "Resultados", session, banner, std::nullopt, std::nullopt), page);
}

}  // namespace ui
