// The agenda page drawn from a given agenda: month cells, list rows, the detail panel, the
// notices and the sidebar.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"
#include "ui/agenda_page.hpp"

namespace {

using calendar_ui::Date;
using calendar_ui::View;
using namespace std::chrono_literals;

using testsupport::has;
using testsupport::occurrences;

// Page gives its session the same zone name, so a time built with at() for 9:00 is expected in the
// mark-up as 09:00.
const domain::time::Zone kSaoPaulo = *domain::time::find_zone("America/Sao_Paulo");
// A Thursday. It goes into the page as today's date, so no expectation depends on the day the
// tests run.
const Date kToday(2026, 3, 5);

// Turns a wall time in São Paulo into an instant, because events hold instants while the expected
// mark-up shows local hours. Minutes default to zero: at(kToday, 9) is 09:00 on 5 March.
domain::time::Instant at(Date d, int h, int mi = 0) {
  return cctz::convert(cctz::civil_second(d.year(), d.month(), d.day(), h, mi, 0), kSaoPaulo.tz());
}

// Every item gets the same event id "e"; the key is what tells them apart. The key goes into the
// event parameter of the links and is what a selection is matched against, so it must be unique
// within a test.
calendars::Shown item(std::string key, std::string title, domain::time::Instant start, domain::time::Instant end) {
  calendars::Shown s;
  s.key = std::move(key);
  s.calendar = "Trabalho";
  s.event = providers::calendar::CalendarEvent::timed("e", std::move(title), start, end);
  // The colour number ends up in a class name: 1 is the k1 that the expectations look for on
  // swatches and chips.
  s.color = 1;
  return s;
}

// The end is exclusive: it is midnight of the day after the last one. Two days from 24 March end
// at 00:00 on the 26th, so the event covers the 24th and 25th only.
calendars::Shown all_day(std::string key, std::string title, Date first, int days) {
  calendars::Shown s = item(std::move(key), std::move(title), at(first, 0), at(first + days, 0));
  s.event.all_day = true;
  return s;
}

// Holds what a page is drawn from, so a test can change the agenda between two calls of render and
// see the difference. The session's token "tok" is what the forms are expected to carry.
struct Page {
  core::Session session;
  // Starts as a readable, empty agenda, so p.agenda-> can be used at once. Once a test assigns an
  // error, it can't be used any more.
  std::expected<calendars::Agenda, std::string> agenda = calendars::Agenda{};

  Page() {
    session.id = "u1";
    session.timezone = "America/Sao_Paulo";
    session.csrf = "tok";
  }

  // The input only points at the session and the agenda. Both are members of this object, so they
  // outlive the call, and each render sees their current state.
  std::string render(View view, Date date, std::optional<std::string> selected = std::nullopt) {
    calendar_ui::PageInput input;
    input.session = &session;
    input.selected = std::move(selected);
    input.agenda = &agenda;
    input.date = date;
    input.today = kToday;
    // The clock is fixed as well, on the same day as today's date, so anything drawn from the
    // current time comes out alike on each run.
    input.now = at(kToday, 10, 37);
    input.view = view;
    return calendar_ui::page(input);
  }
};

// The month cell of the day: from its list item to the next one.
std::string cell(const std::string& page, Date day) {
  // link() returns the address with bare ampersands, while the page holds it escaped, so each &
  // becomes &amp; before the search. The closing quote is left out; the date has a fixed width, so
  // the text can't match a longer one.
  const std::string href = "href=\"" + calendar_ui::link(View::Day, day);
  std::size_t link = page.find("<a class=\"mnum\" " + std::regex_replace(href, std::regex("&"), "&amp;"));
  // A day without a number link gives an empty string, so a check that something is in its cell
  // fails instead of reading a neighbour.
  if (link == std::string::npos) return "";
  // The search goes backwards from the link to the item around it. The class is left unclosed so
  // that "mday", "mday out" and "mday today" all match.
  std::size_t start = page.rfind("<li class=\"mday", link);
  // The last cell has no item after it. Its text then runs to the end of the page, which takes in
  // the list under the grid too.
  std::size_t end = page.find("<li class=\"mday", link);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The bar's previous and next links agree with each view's noun.
TEST(AgendaPage, StepLinksAgreeWithTheNoun) {
  // The adjective follows the gender of the noun, "Próximo dia" but "Próxima semana", so both
  // labels are written out for each view.
  const std::vector<std::tuple<View, std::string, std::string>> cases = {
      {View::Day, "Dia anterior", "Próximo dia"},
      {View::Week, "Semana anterior", "Próxima semana"},
      {View::Month, "Mês anterior", "Próximo mês"},
      {View::List, "Período anterior", "Próximo período"},
  };
  for (const auto& [view, previous, next] : cases) {
    Page p;
    const std::string page = p.render(view, Date(2026, 3, 18));
    // The key attribute and the label are matched as one string, so labels swapped between the two
    // links would fail.
    EXPECT_TRUE(has(page, "data-key-prev aria-label=\"" + previous + "\" href=")) << previous;
    EXPECT_TRUE(has(page, "data-key-next aria-label=\"" + next + "\" href=")) << next;
  }
}

// One agenda of ten items serves all the checks: days with three, five and no items, an item
// across midnight and an all-day event of two days.
TEST(AgendaPage, MonthCells) {
  Page p;
  // A reference to the vector inside the agenda, so what is added here is what render draws.
  auto& shown = p.agenda->shown;
  // Three items of an hour each, from 9, 10 and 11 o'clock. Three is the most chips a cell shows,
  // so this day is exactly full.
  for (int i = 0; i < 3; ++i)
    shown.push_back(
        item("c~three" + std::to_string(i), "Três", at(Date(2026, 3, 10), 9 + i), at(Date(2026, 3, 10), 10 + i)));
  // Five items go two past the limit of three, which is where the "+2 mais" below comes from.
  for (int i = 0; i < 5; ++i)
    shown.push_back(
        item("c~five" + std::to_string(i), "Cinco", at(Date(2026, 3, 11), 9 + i), at(Date(2026, 3, 11), 10 + i)));
  // Two hours long but on two dates, so it must show in the cells of both the 20th and the 21st.
  shown.push_back(item("c~late", "Tarde", at(Date(2026, 3, 20), 23), at(Date(2026, 3, 21), 1)));
  shown.push_back(all_day("c~trip", "Viagem", Date(2026, 3, 24), 2));
  const std::string page = p.render(View::Month, Date(2026, 3, 18));

  // Six rows of seven days, from 1 March to 11 April, even though March itself would need only
  // five rows.
  EXPECT_EQ(occurrences(page, R"(<li class="mday)"), 42u);
  EXPECT_TRUE(
      has(page,
          R"(<div class="mgrid"><div class="mheads"><span class="mhead">dom.</span><span class="mhead">seg.</span>)"));
  const std::string three = cell(page, Date(2026, 3, 10));
  EXPECT_EQ(occurrences(three, "class=\"mchip"), 3u);
  // The link to the rest appears only when something is left out; with three items nothing is.
  EXPECT_FALSE(has(three, "class=\"more\""));
  EXPECT_TRUE(has(three, R"(aria-label="terça-feira, 10 de março, 3 eventos")"));
  const std::string five = cell(page, Date(2026, 3, 11));
  // The chips stop at three, while the label and the marks still count all five items.
  EXPECT_EQ(occurrences(five, "class=\"mchip"), 3u);
  EXPECT_TRUE(has(five, R"(<a class="more" href="/calendar?view=day&amp;date=2026-03-11">+2 mais</a>)")) << five;
  EXPECT_TRUE(has(five, "5 eventos"));
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 12)), R"(aria-label="quinta-feira, 12 de março, 0 eventos")"));
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 20)), "Tarde"));
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 21)), "Tarde")) << "past midnight: a chip on both days";
  // One event takes the singular "evento"; zero, three and five take "eventos".
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 21)), R"(aria-label="sábado, 21 de março, 1 evento")"));
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 24)), "Viagem"));
  EXPECT_TRUE(has(cell(page, Date(2026, 3, 25)), "Viagem"));
  EXPECT_FALSE(has(cell(page, Date(2026, 3, 26)), "Viagem"));
  // April days fill the last rows of the March grid and are marked as outside the month.
  EXPECT_TRUE(cell(page, Date(2026, 4, 1)).starts_with(R"(<li class="mday out">)"));
  EXPECT_TRUE(
      cell(page, Date(2026, 3, 5))
          .starts_with(
              R"(<li class="mday today"><a class="mnum" href="/calendar?view=day&amp;date=2026-03-05" aria-label="quinta-feira, 5 de março, 0 eventos" aria-current="date">5</a>)"));
  // A mark per item in the cell, all five of them; none in an empty cell.
  std::string marks;
  // All five items have colour 1, so the expected run is five equal marks. The closing tag after
  // the run makes a sixth mark fail.
  for (int i = 0; i < 5; ++i) marks += R"(<span class="sw k1"></span>)";
  EXPECT_TRUE(has(five, R"(<span class="mmarks" aria-hidden="true">)" + marks + "</span><ul>")) << five;
  EXPECT_FALSE(has(cell(page, Date(2026, 3, 12)), "mmarks"));
  // Under the grid every item of each day with one, in full (not only the three chips of a cell).
  const std::size_t list_from = page.find(R"(<div class="mlist">)");
  // This has to stop the test, because substr throws when it is given npos as its start.
  ASSERT_NE(list_from, std::string::npos);
  // Cutting the page here keeps the chips of the grid out of the counts that follow.
  const std::string list = page.substr(list_from);
  EXPECT_EQ(occurrences(list, R"(<section class="lday">)"), 6u) << "10, 11, 20, 21, 24 and 25 March";
  // 3 + 5 + 2 + 2: the item across midnight and the two-day event are each listed on both of their
  // days.
  EXPECT_EQ(occurrences(list, "class=\"mchip"), 12u);
  EXPECT_TRUE(has(
      list, R"(<section class="lday"><h2>quarta-feira, 11 de março</h2><ul class="lrows"><li><a class="mchip k1")"));
  EXPECT_FALSE(has(Page().render(View::Month, Date(2026, 3, 18)), "mlist")) << "no items, no list";
  // The mini month of the month view: every day of the grid is in the view, and opens its day.
  EXPECT_EQ(occurrences(page, " in\" href=\"/calendar?view=day&amp;") +
                occurrences(page, "<a class=\"in\" href=\"/calendar?view=day&amp;"),
            42u);
}

// Shows how the list treats the two kinds of items differently: a timed one is listed once, an
// all-day one under each of its days. The same agenda is then drawn from a later date, where
// nothing falls in the window.
TEST(AgendaPage, ListSectionsAndRows) {
  Page p;
  auto& shown = p.agenda->shown;
  shown.push_back(all_day("c~trip", "Viagem", Date(2026, 3, 6), 2));
  // It ends on the 6th but belongs to the 5th here, unlike in the month grid. The tag in the title
  // must come out escaped.
  shown.push_back(item("c~late", "Tarde <b>", at(kToday, 23), at(kToday + 1, 1)));
  // Seven guests, one more than a row names. The expected line ends after F, so "G & H" is left
  // out.
  shown.back().event.attendees = {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}, {"E", {}}, {"F", {}}, {"G & H", {}}};
  shown.back().event.meeting_link = "https://zoom.us/j/123";
  std::string page = p.render(View::List, kToday);

  // The class is left unclosed to count today's section too: the 5th for the late item, the 6th
  // and 7th for the trip.
  EXPECT_EQ(occurrences(page, R"(<section class="lday)"), 3u);
  EXPECT_TRUE(has(page, R"(<section class="lday today"><h2>Hoje · quinta-feira, 5 de março</h2><ul class="lrows">)"));
  // The row is matched as one piece, which fixes its order: time, swatch, title link, calendar and
  // guests, then the actions. The tilde of the key appears as %7E in the link.
  EXPECT_TRUE(has(
      page,
      R"(<li class="lrow"><span class="ltime">23:00 – 01:00</span><span class="sw k1" aria-hidden="true"></span>)"
      R"(<div class="lmain"><a class="ltitle" href="/calendar?view=list&amp;date=2026-03-05&amp;event=c%7Elate">Tarde &lt;b&gt;</a>)"
      R"(<div class="card-meta">Trabalho · A, B, C, D, E, F</div></div>)"
      R"(<div class="lact"><a class="btn join small" href="https://zoom.us/j/123" target="_blank" rel="noopener noreferrer">Entrar no Zoom</a>)"
      R"(<form method="post" action="/calendar/import" class="inline">)"))
      << page;
  // The closing tag limits the count to title links; the title may also stand in the label of a
  // button.
  EXPECT_EQ(occurrences(page, "Tarde &lt;b&gt;</a>"), 1u) << "listed on its start day only";
  // The trip has a row on each of its two days, both with "Dia inteiro" in place of hours.
  EXPECT_EQ(occurrences(page, R"(<span class="ltime">Dia inteiro</span>)"), 2u);
  EXPECT_TRUE(has(page, "<h2>sexta-feira, 6 de março</h2>"));
  EXPECT_TRUE(has(page, "<h2>sábado, 7 de março</h2>"));
  // Cuts from the opening tag of the mini month to the first closing table tag, so it relies on
  // the mini month being the first table on the page.
  const std::string mini =
      page.substr(page.find("<table class=\"mini\""), page.find("</table>") - page.find("<table class=\"mini\""));
  // The pattern allows other class words before "in", so it would find both "in" and "today in".
  EXPECT_FALSE(std::regex_search(mini, std::regex(R"re(class="([a-z]+ )*in")re"))) << "the list view marks no day in";
  // In this view the days of the mini month lead to the list from that day, whereas in the month
  // view they open the day.
  EXPECT_TRUE(
      has(mini, R"(<a class="today" href="/calendar?view=list&amp;date=2026-03-05" aria-current="date">5</a>)"));

  // Both items lie before 20 March, so this also shows that the page leaves out what falls outside
  // its window.
  page = p.render(View::List, Date(2026, 3, 20));
  EXPECT_TRUE(
      has(page,
          R"(<div class="cal-agenda"><p class="empty">Nada nos calendários visíveis nestas duas semanas.</p></div>)"));
}

// Draws the panel four times for the same key. Between the renders the item in the agenda is
// changed in place, so the order of the steps matters.
TEST(AgendaPage, DetailPanel) {
  Page p;
  auto s = item("c1~ev", "Plano", at(kToday, 9), at(kToday, 10));
  s.event.calendar = "Equipe";
  s.event.time_zone = "Europe/Lisbon";
  // Without the spaces around it, the place equals the meeting link. The panel then drops the
  // place row, as the join button already leads there.
  s.event.location = " https://meet.google.com/abc-defg-hij ";
  s.event.meeting_link = "https://meet.google.com/abc-defg-hij";
  // Trimmed, this is 699 letters and one "<": exactly the 700 characters shown in full. The length
  // is counted before escaping, where "<" grows to "&lt;".
  s.event.description = "  " + std::string(699, 'd') + "<\n  ";
  // One guest more than the thirty the panel lists; the heading still counts all 31.
  for (int i = 1; i <= 31; ++i) s.event.attendees.push_back({"Pessoa " + std::to_string(i), {}});
  p.agenda->shown.push_back(s);
  std::string page = p.render(View::Week, kToday, "c1~ev");

  // Each entry has a text, whether the page must contain it, and what it stands for.
  const testsupport::Fragment fragments[] = {
      {R"(<div class="cal-page has-detail" data-calendar>)", true, "the page has room for the detail"},
      {R"(<aside class="cal-detail" aria-labelledby="evd-h"><a class="close" aria-label="Fechar" href="/calendar?view=week&amp;date=2026-03-05">×</a>)"
       R"(<p class="evd-cal"><span class="sw k1" aria-hidden="true"></span> Trabalho · Equipe</p>)"
       R"(<h2 id="evd-h">Plano</h2><p class="evd-when">quinta-feira, 5 de março · 09:00 – 10:00</p>)"
       R"(<p class="hint">Criado no fuso Europe/Lisbon.</p><div class="evd-actions"><a class="btn join " )",
       true, "the detail: its calendar, title, time and zone"},
      {"evd-row", false, "the place is the join link"},
      {R"(<p class="hint">Importa título, horário e convidados. O consentimento de cada pessoa você confirma depois, na nota.</p>)",
       true, "what preparing the notes imports"},
      {R"(<h3>Convidados <span class="muted">(31)</span></h3>)", true, "the count of guests"},
      {"<li>Pessoa 30</li>", true, "the thirtieth guest is listed"},
      {"<li>Pessoa 31</li>", false, "the thirty-first is not"},
  };
  testsupport::expect_fragments(page, fragments);
  EXPECT_TRUE(has(page, "<div class=\"evd-desc\">" + std::string(699, 'd') + "&lt;</div>"))
      << "700 characters: no ellipsis";

  // push_back stored a copy, so changing s would no longer have an effect. This refers to the item
  // the next renders draw.
  auto& d = p.agenda->shown[0];
  // One character past the limit: 700 are shown, followed by an ellipsis.
  d.event.description = std::string(701, 'x');
  d.event.location = "Sala 3";
  d.event.time_zone = "America/Sao_Paulo";
  // With the end on another day, the line gives a date at both ends instead of one date and two
  // hours.
  d.event.ends_at = at(kToday + 1, 1);
  page = p.render(View::Week, kToday, "c1~ev");
  EXPECT_TRUE(has(page, "<div class=\"evd-desc\">" + std::string(700, 'x') + "…</div>"));
  EXPECT_TRUE(has(page, R"(<p class="evd-row"><span aria-hidden="true">⌖</span> Sala 3</p>)"));
  EXPECT_FALSE(has(page, "Criado no fuso")) << "the page's own zone";
  EXPECT_TRUE(has(page, R"(<p class="evd-when">quinta-feira, 5 de março 09:00 – sexta-feira, 6 de março 01:00</p>)"));

  // This replaces the whole item behind the reference, so the guests, the place and the
  // description from before are gone. The event ends at midnight on the 7th, and the panel names
  // the 6th as its last day.
  d = all_day("c1~ev", "Feriado", kToday, 2);
  // A foreign zone again, to show that an all-day event gets no hint about it.
  d.event.time_zone = "Europe/Lisbon";
  // With a note attached, the action is to open it, even on an all-day event.
  d.meeting_id = "m1";
  page = p.render(View::Week, kToday, "c1~ev");
  EXPECT_TRUE(has(page, R"(<p class="evd-when">quinta-feira, 5 de março – sexta-feira, 6 de março · dia inteiro</p>)"));
  EXPECT_FALSE(has(page, "Criado no fuso"));
  EXPECT_TRUE(has(page, R"(<a class="btn " href="/meetings/m1">Abrir nota</a>)"));
  EXPECT_TRUE(has(page, R"(<p class="hint">Esta reunião já tem uma nota.</p>)"));
  // Without a note, an all-day event gets an explanation where the button to prepare notes would
  // be.
  d.meeting_id.reset();
  // The end is now midnight after the first day, so a single date is shown and no range.
  d.event.ends_at = at(kToday + 1, 0);
  page = p.render(View::Week, kToday, "c1~ev");
  EXPECT_TRUE(has(page, R"(<p class="evd-when">quinta-feira, 5 de março · dia inteiro</p>)"));
  EXPECT_TRUE(has(page, R"(<p class="hint">Eventos de dia inteiro não viram nota.</p>)"));
  EXPECT_FALSE(has(page, "Preparar notas"));
}

TEST(AgendaPage, NoticesAndSidebar) {
  Page p;
  calendars::Connection shown;
  shown.id = "c1";
  shown.label = "Clube <1>";
  shown.color = 6;
  calendars::Connection hidden;
  hidden.id = "c2";
  hidden.label = "Oculto";
  // The first connection keeps the default, which is visible, and its toggle comes out pressed.
  hidden.visible = false;
  p.agenda->connections = {shown, hidden};
  // The problem names the connection by id; the notice shows that connection's label in its place,
  // escaped.
  p.agenda->problems = {
      {"c1", providers::calendar::CalendarProblem::Kind::Provider, "O provedor recusou a chamada. (HTTP 503)"}};
  p.agenda->source_titles = {"Casa", "Escritório"};
  // No item has the key "a b", yet the selection is kept in the address the toggles return to, as
  // event=a+b.
  std::string page = p.render(View::Day, kToday, "a b");

  // A second skip link goes past the side column (new note, mini-month, calendars) to the agenda.
  const testsupport::Fragment fragments[] = {
      {R"(<a class="skip" href="#main">Pular para o conteúdo</a><a class="skip" href="#agenda">Pular para a agenda</a>)",
       true, "a skip link past the side column"},
      {R"(<section class="cal-main" id="agenda" aria-labelledby="cal-h">)", true,
       "the agenda is the second link's target"},
      {R"(<div class="flash warn" role="status"><p>Alguns calendários não responderam; o resto está abaixo.</p>)"
       R"(<ul><li><strong>Clube &lt;1&gt;</strong>: O provedor recusou a chamada. (HTTP 503)</li></ul>)",
       true, "the calendar that failed, escaped, with its reason"},
      {R"(<li><form method="post" action="/calendar/connections/c1/visible"><input type="hidden" name="csrf" value="tok">)"
       R"(<input type="hidden" name="visible" value="0"><input type="hidden" name="back" value="/calendar?view=day&amp;date=2026-03-05&amp;event=a+b">)"
       R"(<button class="calrow" type="submit" aria-pressed="true" title="Ocultar este calendário"><span class="sw k6" aria-hidden="true"></span>)"
       R"x(<span class="calname">Clube &lt;1&gt;</span><span class="calwarn" title="O provedor recusou a chamada. (HTTP 503)">)x",
       true, "a shown calendar's toggle, its failure marked"},
      {R"(<input type="hidden" name="visible" value="1">)", true, "a hidden calendar may be shown"},
      {R"(<button class="calrow off" type="submit" aria-pressed="false" title="Mostrar este calendário">)", true,
       "its toggle is off"},
      {R"(<p class="hint">No Mac: Casa, Escritório</p>)", true, "the host's calendars"},
      {R"(<a class="btn small" href="/calendar?view=day&amp;date=2026-03-05">Hoje</a>)"
       R"(<a class="btn small icon" data-key-prev aria-label="Dia anterior" href="/calendar?view=day&amp;date=2026-03-04">‹</a>)"
       R"(<a class="btn small icon" data-key-next aria-label="Próximo dia" href="/calendar?view=day&amp;date=2026-03-06">›</a>)"
       R"(<h1 class="cal-title" id="cal-h">quinta-feira, 5 de março de 2026</h1>)",
       true, "the bar: today, back and forth, the title"},
      {R"(<a class="today in" href="/calendar?view=day&amp;date=2026-03-05" aria-current="date">5</a>)", true,
       "today in the mini month"},
  };
  // The toggle's hidden value is the state to switch to, not the present one: 0 on a shown
  // calendar, 1 on a hidden one.
  testsupport::expect_fragments(page, fragments);

  // The agenda could not be read: the alert, no toggles, no body, no detail; bar and mini month stay.
  p.agenda = std::unexpected(std::string("Erro interno. O registro tem o id do pedido."));
  // The agenda now holds an error text instead of a value. The week's title and the mini month can
  // still be drawn, since they need only the date.
  page = p.render(View::Week, kToday, "a b");
  // The first text runs from the alert to the end of the section, so nothing may be drawn after
  // the alert.
  const testsupport::Fragment unread[] = {
      {R"(<div class="flash err" role="alert"><strong>Não deu para ler os calendários.</strong> Erro interno. O registro tem o id do pedido. )"
       R"(<a href="/calendar/connections">Ver calendários</a></div></section></div>)",
       true, "the alert says why, with the way to the calendars"},
      {R"(<ul class="cal-list-side"></ul>)", true, "no calendars listed"},
      {"tgrid", false, "no grid"},
      {"cal-detail", false, "no detail"},
      {"No Mac", false, "no host's calendars"},
      {R"(<table class="mini" aria-label="março de 2026">)", true, "the mini month stays"},
      {R"(<h1 class="cal-title" id="cal-h">1 – 7 de março de 2026</h1>)", true, "the bar's title stays"},
  };
  testsupport::expect_fragments(page, unread);
}

// Two calendars may share a label: a warning stands on the connection whose read failed, not on
// every calendar of that label, and the notice lists it once.
TEST(AgendaPage, AWarningStandsOnTheConnectionItBelongsTo) {
  // Both connections have the label "Feed" and differ only in their ids, so a match by label would
  // mark both.
  Page p;
  calendars::Connection working;
  working.id = "feed-ok";
  working.label = "Feed";
  calendars::Connection broken;
  broken.id = "feed-gone";
  broken.label = "Feed";
  const std::string gone = "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 404)";
  p.agenda->connections = {working, broken};
  p.agenda->problems = {{"feed-gone", providers::calendar::CalendarProblem::Kind::Provider, gone}};
  const std::string page = p.render(View::Month, kToday);

  EXPECT_EQ(occurrences(page, R"(class="calwarn")"), 1u) << page;
  // Captures the connection id from the form's action. The lazy match stops at the first closing
  // form tag, so each match holds one toggle. A dot doesn't match a line break, so the form must
  // stand on one line.
  static const std::regex toggle(R"re(action="/calendar/connections/([^/]+)/visible".*?</form>)re");
  std::vector<std::string> warned;
  // The iterators point into page, so it has to be a named string that lives as long as the loop.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), toggle); it != std::sregex_iterator(); ++it)
    if (has((*it)[0].str(), "calwarn")) warned.push_back((*it)[1].str());
  EXPECT_EQ(warned, std::vector<std::string>{"feed-gone"});
  EXPECT_EQ(occurrences(page, "<li><strong>Feed</strong>: " + gone + "</li>"), 1u);
}

}  // namespace
