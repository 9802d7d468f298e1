/*
 * Renders one page of the decision log from decisions already filtered, counted and cut by the
 * caller. The entry function chooses between four bodies: a listing, a page past the end, a filter
 * without matches and an empty log. A listing joins the count, the CSV link, a card per decision
 * and the pager. The filter text runs through all of these links, so paging and download stay on
 * the same selection.
 */
#include "ui/decisions_page.hpp"

#include <fmt/format.h>

#include "core/auth.hpp"
#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "notes/decisions.hpp"
#include "ui/frame.hpp"

using decisions::Decision;

namespace ui {

namespace {

using html::trusted;

// "/decisions?q={filter}" with the filter form-encoded, and "&page={n}" when a page is given.
std::string list_address(std::string_view filter, std::optional<std::int64_t> page = std::nullopt) {
  // For the filter "preço beta" and page 2 this gives "/decisions?q=pre%C3%A7o+beta&page=2". An
  // empty filter still yields "q=".
  std::string out = "/decisions?q=" + domain::percent::form_encode(filter);
  if (page) out += fmt::format("&page={}", *page);
  return out;
}

// A GET form with q as its only field: submitting a new filter drops the page number and starts
// again at the first page.
Html filter_form(std::string_view filter) {
  return html::format(
      R"(<form role="search" method="get" action="/decisions" class="search-inline">)"
      R"(<label class="sr-only" for="decisions-q">Filtrar decisões</label>)"
      R"(<input id="decisions-q" type="search" name="q" value="{}" maxlength="120" placeholder="Ex.: piloto, preço, beta">)"
      R"(<button class="btn" type="submit">Filtrar</button></form>)",
      filter);
}

// The meeting, its time and the review mark, in one run of text: a separator only between two
// parts, and bound to the part before it, so that a wrapped line never starts or ends with it.
Html decision_card(const Decision& d, const domain::time::Zone& viewer) {
  // A date that does not parse leaves out the time together with its separator; the card is still
  // drawn.
  auto at = domain::time::parse_rfc3339(d.meeting_date);
  Html meta = html::format(R"(<a href="/meetings/{}">{}</a>)", d.meeting_id, d.meeting_title);
  if (at) meta += html::format(R"(&nbsp;· <span class="nowrap">{}</span>)", domain::time::human(*at, viewer));
  if (!d.published) meta += trusted("&nbsp;· nota em revisão");
  return html::format(R"(<li class="card"><p>{}</p><div class="card-meta"><span>{}</span></div></li>)", d.body, meta);
}

// Page 1 with nothing after it has no links, and the result is then empty Html rather than an
// empty nav, which listing tests for.
Html pager(std::string_view filter, std::int64_t page, bool more) {
  Html links;
  if (page >= 2)
    links += html::format(R"(<a class="btn" rel="prev" href="{}">← Anteriores</a>)", list_address(filter, page - 1));
  if (more) {
    if (!links.empty()) links += trusted(" ");
    links += html::format(R"(<a class="btn" rel="next" href="{}">Próximas →</a>)", list_address(filter, page + 1));
  }
  if (links.empty()) return {};
  return html::format(R"(<nav class="toolbar" aria-label="Páginas de decisões">{}</nav>)", links);
}

// Needs page to be at least 1 and shown to hold something: page - 1 is cast to an unsigned type,
// and an empty page would put last before first.
Html listing(std::span<const Decision> shown, std::size_t total, std::string_view filter, std::int64_t page,
             const domain::time::Zone& viewer) {
  const auto size = static_cast<std::size_t>(decisions::kPageSize);
  // With pages of 50, page 3 showing 20 of 120 decisions gives first 101 and last 120. As last is
  // not below total, the pager offers no next link.
  const std::size_t first = static_cast<std::size_t>(page - 1) * size + 1;
  const std::size_t last = static_cast<std::size_t>(page - 1) * size + shown.size();
  // The range is written only when the total exceeds one page; otherwise the plain count says it
  // all.
  const std::string count = total > size ? fmt::format("{}–{} de {} decisões.", first, last, total)
                                         : counted(total, "decisão", "decisões") + ".";
  Html cards;
  for (const Decision& d : shown) cards += decision_card(d, viewer);
  Html out = html::format(R"(<p role="status">{} <a href="{}" download>Baixar como planilha (.csv)</a></p>)"
                          "\n"
                          R"(<ul class="cards">{}</ul>)",
                          count, "/decisions.csv?q=" + domain::percent::form_encode(filter), cards);
  if (Html p = pager(filter, page, last < total); !p.empty()) out += trusted("\n") + p;
  return out;
}

}  // namespace

std::string decisions(const core::Session& session, const capture::LiveBanner* banner, std::span<const Decision> shown,
                      std::size_t total, std::string_view filter, std::int64_t page) {
  const domain::time::Zone viewer = domain::time::zone_or_utc(session.timezone);
  Html body = trusted(
      "<h1>Decisões</h1>\n<p class=\"lead\">O que ficou decidido nas suas reuniões, da mais recente para a mais "
      "antiga. Notas arquivadas ficam de fora.</p>\n");
  if (total > 0 && !shown.empty()) {
    body += filter_form(filter) + trusted("\n") + listing(shown, total, filter, page, viewer);
  } else if (total > 0) {
    // There are matches but none on this page, so the number lies past the last page. The link
    // keeps the filter and leaves out the page.
    body +=
        filter_form(filter) + trusted("\n") +
        html::format(R"(<p class="empty" role="status">Esta página não existe. <a href="{}">Voltar ao início</a></p>)",
                     list_address(filter));
  } else if (!domain::text::trim(filter).empty()) {
    // The filter form stays so the text can be corrected. A filter of blanks only is treated as
    // none and falls to the last branch, which draws no form.
    body += filter_form(filter) + trusted("\n") +
            html::format(
                R"(<p class="empty" role="status">Nenhuma decisão com “{}”. <a href="/decisions">Ver todas</a></p>)",
                filter);
  } else {
    body += trusted(R"(<p class="empty">Ainda não há decisões. Elas aparecem aqui quando uma nota é revisada.</p>)");
  }
  return layout(signed_in("Decisões", session, banner, std::nullopt, std::nullopt), body);
}

}  // namespace ui
