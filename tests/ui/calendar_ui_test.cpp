// The agenda's vocabulary: views and dates from the query, windows, steps, links, labels, the
// day predicates and the shared pieces of mark-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "support/text.hpp"
#include "ui/calendar_ui.hpp"

namespace {

using calendar_ui::Date;
using calendar_ui::View;
using namespace std::chrono_literals;

using testsupport::has;

// The functions that need local dates take the zone as an argument, so the tests pass this one
// explicitly.
const domain::time::Zone kSaoPaulo = *domain::time::find_zone("America/Sao_Paulo");

// The instant of a local wall time in São Paulo.
domain::time::Instant at(int y, int mo, int d, int h, int mi, int s = 0) {
  // Seconds can be given because one case below ends a single second after midnight.
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), kSaoPaulo.tz());
}

// The event id is the same for every item; links, selection and forms use the key. Colour 3
// appears as class k3 in the chips.
calendars::Shown item(std::string key, std::string title, domain::time::Instant start, domain::time::Instant end) {
  calendars::Shown s;
  s.key = std::move(key);
  s.calendar = "Trabalho";
  s.provider = "fake";
  s.event = providers::calendar::CalendarEvent::timed("e", std::move(title), start, end);
  s.event.ends_at = end;  // as given, even before the start
  s.color = 3;
  return s;
}

// The text must match a view's name exactly: no other case, no trimming, no translation.
// Everything else, a missing parameter included, falls back to the week.
TEST(CalendarUi, ViewOfTheQueryIsExact) {
  const std::vector<std::pair<std::optional<std::string_view>, View>> cases = {
      {"day", View::Day},  {"week", View::Week}, {"month", View::Month},     {"list", View::List}, {"Day", View::Week},
      {"dia", View::Week}, {"", View::Week},     {std::nullopt, View::Week}, {" day", View::Week}};
  for (const auto& [text, view] : cases) EXPECT_EQ(calendar_ui::view_of(text), view) << text.value_or("(none)");
}

// Spaces and tabs around the date are dropped, but what remains must be a date and nothing more.
// Both end years are included. 30 February is refused, not carried over into March.
TEST(CalendarUi, DateOfTheQueryTakesOnlyReadableYearsFrom1970To2200) {
  const std::vector<std::pair<std::string_view, std::optional<Date>>> cases = {{"2026-03-18", Date(2026, 3, 18)},
                                                                               {" 2026-03-18\t", Date(2026, 3, 18)},
                                                                               {"1970-01-01", Date(1970, 1, 1)},
                                                                               {"2200-12-31", Date(2200, 12, 31)},
                                                                               {"1969-12-31", std::nullopt},
                                                                               {"2201-01-01", std::nullopt},
                                                                               {"2026-02-30", std::nullopt},
                                                                               {"2026-13-01", std::nullopt},
                                                                               {"18/03/2026", std::nullopt},
                                                                               {"2026-03-18x", std::nullopt},
                                                                               {"", std::nullopt},
                                                                               {"2026-03-18T10:00", std::nullopt}};
  for (const auto& [text, date] : cases) EXPECT_EQ(calendar_ui::date_of(text), date) << text;
  // A missing parameter gives the same result as an unreadable one.
  EXPECT_EQ(calendar_ui::date_of(std::nullopt), std::nullopt);
}

// Both ends of a range are included. A week runs from Sunday to Saturday, and a list covers
// fourteen days from the date: 18 to 31 March.
TEST(CalendarUi, RangesOfEachView) {
  struct Case {
    View view;
    Date date;
    Date first;
    Date last;
  };
  // A month starts on the Sunday on or before the 1st and always takes 42 days. 1 May 2026 is a
  // Friday, so its grid starts on 26 April and ends on 6 June.
  const std::vector<Case> cases = {
      {View::Day, Date(2026, 3, 18), Date(2026, 3, 18), Date(2026, 3, 18)},
      {View::Week, Date(2026, 3, 18), Date(2026, 3, 15), Date(2026, 3, 21)},  // a Wednesday
      {View::Week, Date(2026, 3, 15), Date(2026, 3, 15), Date(2026, 3, 21)},  // a Sunday starts its own week
      {View::Week, Date(2026, 3, 21), Date(2026, 3, 15), Date(2026, 3, 21)},  // a Saturday ends it
      {View::Month, Date(2026, 3, 18), Date(2026, 3, 1), Date(2026, 4, 11)},  // March 1st is a Sunday
      {View::Month, Date(2026, 2, 10), Date(2026, 2, 1), Date(2026, 3, 14)},  // four rows would do; six are drawn
      {View::Month, Date(2026, 5, 31), Date(2026, 4, 26), Date(2026, 6, 6)},
      {View::List, Date(2026, 3, 18), Date(2026, 3, 18), Date(2026, 3, 31)},  // from the date itself
  };
  for (const Case& c : cases) {
    auto [first, last] = calendar_ui::range(c.view, c.date);
    EXPECT_EQ(first, c.first) << calendar_ui::date_text(c.date) << " " << calendar_ui::query_value(c.view);
    EXPECT_EQ(last, c.last) << calendar_ui::date_text(c.date) << " " << calendar_ui::query_value(c.view);
  }
}

// Days, weeks and lists move by 1, 7 and 14 days. Fourteen is also the length of the list, so the
// one that ends on 31 March is followed by one from 1 April, without gap or overlap.
TEST(CalendarUi, StepsBackAndForth) {
  struct Case {
    View view;
    Date date;
    Date back;
    Date forward;
  };
  // A month step lands on the first of the neighbouring month. From 31 January it gives 1
  // February, so a day the next month lacks never comes up.
  const std::vector<Case> cases = {
      {View::Day, Date(2026, 3, 1), Date(2026, 2, 28), Date(2026, 3, 2)},
      {View::Week, Date(2026, 3, 18), Date(2026, 3, 11), Date(2026, 3, 25)},
      {View::List, Date(2026, 3, 18), Date(2026, 3, 4), Date(2026, 4, 1)},
      {View::Month, Date(2026, 1, 31), Date(2025, 12, 1), Date(2026, 2, 1)},
      {View::Month, Date(2026, 12, 5), Date(2026, 11, 1), Date(2027, 1, 1)},
      {View::Month, Date(2026, 3, 31), Date(2026, 2, 1), Date(2026, 4, 1)},
  };
  // The last argument is the direction: false goes back, true goes forward.
  for (const Case& c : cases) {
    EXPECT_EQ(calendar_ui::step(c.view, c.date, false), c.back) << calendar_ui::date_text(c.date);
    EXPECT_EQ(calendar_ui::step(c.view, c.date, true), c.forward) << calendar_ui::date_text(c.date);
  }
}

// The id is encoded as in a form: a space becomes a plus, a slash %2F, and ç its two UTF-8 bytes
// %C3%A7, while * - . _ stay. The ampersands between the parameters are bare here; escaping them
// is left to the mark-up.
TEST(CalendarUi, LinksFormEncodeTheEventId) {
  EXPECT_EQ(calendar_ui::link(View::Week, Date(2026, 3, 5), "a b/c"),
            "/calendar?view=week&date=2026-03-05&event=a+b%2Fc");
  // Without an id the event parameter is left out altogether, not sent empty.
  EXPECT_EQ(calendar_ui::link(View::Week, Date(2026, 3, 5)), "/calendar?view=week&date=2026-03-05");
  EXPECT_EQ(calendar_ui::link(View::List, Date(1970, 1, 1), "c1~ação*-._&="),
            "/calendar?view=list&date=1970-01-01&event=c1%7Ea%C3%A7%C3%A3o*-._%26%3D");
}

// The heading gets coarser with age: today, yesterday, a full day label for two to six days back,
// then only the month. The year is added when it isn't today's.
TEST(CalendarUi, DayGroupsRelativeToToday) {
  const Date today(2026, 3, 5);  // a Thursday
  // Dates ahead keep the day label however far off they are in these cases; 30 April is eight
  // weeks away.
  const std::vector<std::pair<Date, std::string>> cases = {
      {today, "Hoje"},
      {Date(2026, 3, 4), "Ontem"},
      {Date(2026, 3, 6), "sexta-feira, 6 de março"},
      {Date(2026, 4, 30), "quinta-feira, 30 de abril"},
      {Date(2026, 2, 27), "sexta-feira, 27 de fevereiro"},  // 6 days back
      {Date(2026, 2, 26), "Fevereiro"},                     // 7 days back
      {Date(2025, 12, 20), "Dezembro de 2025"},
  };
  for (const auto& [date, label] : cases)
    EXPECT_EQ(calendar_ui::day_group(date, today), label) << calendar_ui::date_text(date);
  // Across the new year, two to six days back still give the day label.
  EXPECT_EQ(calendar_ui::day_group(Date(2025, 12, 29), Date(2026, 1, 2)), "segunda-feira, 29 de dezembro");
  // 26 December is seven days before 2 January, so it falls under its month, and the year is named
  // because it differs.
  EXPECT_EQ(calendar_ui::day_group(Date(2025, 12, 26), Date(2026, 1, 2)), "Dezembro de 2025");
}

// A week's title repeats only what differs between its ends: one month is named once, two months
// are shortened, and both years appear only across a new year.
TEST(CalendarUi, PeriodTitles) {
  const std::vector<std::tuple<View, Date, std::string>> cases = {
      {View::Day, Date(2026, 3, 5), "quinta-feira, 5 de março de 2026"},
      {View::Week, Date(2026, 3, 5), "1 – 7 de março de 2026"},
      {View::Week, Date(2026, 10, 1), "27 de set. – 3 de out. de 2026"},
      {View::Week, Date(2026, 1, 1), "28 de dez. de 2025 – 3 de jan. de 2026"},
      {View::Month, Date(2026, 3, 18), "março de 2026"},
      {View::Month, Date(2026, 2, 10), "fevereiro de 2026"},
      {View::List, Date(2026, 3, 18), "Próximas duas semanas a partir de 18 de março"},
  };
  for (const auto& [view, date, title] : cases) EXPECT_EQ(calendar_ui::period_title(view, date), title);
}

// The two questions are independent. covers_day asks whether an item touches a date, with an
// exclusive end, while spans_days asks whether it is all-day or at least 24 hours long.
TEST(CalendarUi, CoversDayAndSpansDays) {
  struct Case {
    std::string name;
    domain::time::Instant start;
    domain::time::Instant end;
    std::vector<Date> covered;  // among March 4 to 7
    bool spans;
  };
  // The second case touches two dates but lasts just over two hours, so it doesn't span days.
  // Items of zero length still cover the day they stand on, even at midnight, where the exclusive
  // end alone would leave them without one.
  const std::vector<Case> cases = {
      {"22:00 to midnight", at(2026, 3, 5, 22, 0), at(2026, 3, 6, 0, 0), {Date(2026, 3, 5)}, false},
      {"22:00 to 00:00:01",
       at(2026, 3, 5, 22, 0),
       at(2026, 3, 6, 0, 0, 1),
       {Date(2026, 3, 5), Date(2026, 3, 6)},
       false},
      {"zero length", at(2026, 3, 5, 14, 0), at(2026, 3, 5, 14, 0), {Date(2026, 3, 5)}, false},
      {"zero length at midnight", at(2026, 3, 6, 0, 0), at(2026, 3, 6, 0, 0), {Date(2026, 3, 6)}, false},
      {"exactly 24 h", at(2026, 3, 5, 9, 0), at(2026, 3, 6, 9, 0), {Date(2026, 3, 5), Date(2026, 3, 6)}, true},
      {"23:59:59.9", at(2026, 3, 5, 0, 0), at(2026, 3, 5, 23, 59, 59) + 900ms, {Date(2026, 3, 5)}, false},
  };
  for (const Case& c : cases) {
    auto s = item("c~e", "x", c.start, c.end);
    // No case touches 4 or 7 March, so each is also checked on a day before and a day after.
    for (Date d = Date(2026, 3, 4); d <= Date(2026, 3, 7); ++d) {
      bool expected = std::find(c.covered.begin(), c.covered.end(), d) != c.covered.end();
      EXPECT_EQ(calendar_ui::covers_day(s, d, kSaoPaulo), expected) << c.name << " on " << calendar_ui::date_text(d);
    }
    EXPECT_EQ(calendar_ui::spans_days(s), c.spans) << c.name;
  }
  // An all-day event of one day ends at midnight on the 6th. That end is exclusive, so only the
  // 5th is covered.
  auto all_day = item("c~a", "Feriado", at(2026, 3, 5, 0, 0), at(2026, 3, 6, 0, 0));
  all_day.event.all_day = true;
  EXPECT_TRUE(calendar_ui::spans_days(all_day));
  EXPECT_TRUE(calendar_ui::covers_day(all_day, Date(2026, 3, 5), kSaoPaulo));
  EXPECT_FALSE(calendar_ui::covers_day(all_day, Date(2026, 3, 6), kSaoPaulo));
}

// The label is plain text, so the tag in the title stays as it is; the chip test below shows it
// escaped inside an attribute.
TEST(CalendarUi, EventLabels) {
  auto s = item("c~e", "Plano <b>", at(2026, 3, 5, 9, 0), at(2026, 3, 5, 10, 30));
  EXPECT_EQ(calendar_ui::event_label(s, kSaoPaulo), "Plano <b>, quinta-feira 5 de março, 09:00 a 10:30, Trabalho");
  // A note adds "com nota" at the end, and an all-day event has "dia inteiro" where the date and
  // the hours were.
  s.meeting_id = "m1";
  s.event.all_day = true;
  EXPECT_EQ(calendar_ui::event_label(s, kSaoPaulo), "Plano <b>, dia inteiro, Trabalho, com nota");
}

TEST(CalendarUi, EventChips) {
  // The view, the date and the selected key of the page the chip stands on. The chip's link keeps
  // this view and date, 18 March, not the event's own day, so opening an event leaves the reader
  // in place.
  calendar_ui::AgendaPlace context{View::Month, Date(2026, 3, 18), "c~sel"};
  auto s = item("c~e", "Plano <b>", at(2026, 3, 5, 9, 0), at(2026, 3, 5, 10, 30));
  // The accessible name starts with the visible text, "09:00 Plano <b>", and then adds the date,
  // the hours and the calendar.
  EXPECT_EQ(calendar_ui::event_chip(context, s, kSaoPaulo, "mchip").str(),
            R"(<a class="mchip k3" href="/calendar?view=month&amp;date=2026-03-18&amp;event=c%7Ee" )"
            R"(aria-label="09:00 Plano &lt;b&gt;, quinta-feira 5 de março, 09:00 a 10:30, Trabalho">)"
            R"(<span class="ev-h">09:00 </span><span class="ev-t">Plano &lt;b&gt;</span></a>)");
  // Now the key equals the selected one, which adds "sel", and the note adds "noted", in that
  // order after the colour.
  s.key = "c~sel";
  s.meeting_id = "m1";
  s.event.all_day = true;
  const std::string chip = calendar_ui::event_chip(context, s, kSaoPaulo, "allday").str();
  EXPECT_TRUE(has(chip, R"(<a class="allday k3 sel noted" )")) << chip;
  EXPECT_FALSE(has(chip, "ev-h")) << "an all-day chip shows no time";
  EXPECT_TRUE(has(chip, R"(aria-label="Plano &lt;b&gt;, dia inteiro, Trabalho, com nota")")) << "nor names one first";
  // A timed item of a day or more shows no time either.
  auto long_one = item("c~l", "Viagem", at(2026, 3, 5, 9, 0), at(2026, 3, 6, 9, 0));
  // This one lasts exactly 24 hours, the point from which spans_days is true.
  EXPECT_FALSE(has(calendar_ui::event_chip(context, long_one, kSaoPaulo, "allday").str(), "ev-h"));
}

// Both helpers return empty mark-up when there is nothing to offer, so a caller can place the
// result without checking first.
TEST(CalendarUi, JoinAndPrepareButtons) {
  core::Session session;
  session.csrf = "tok";
  // The key has a space, which must reach the hidden field unchanged: a form value is escaped for
  // HTML, not encoded as in a link.
  auto s = item("c1~e 1", "Plano <b>", at(2026, 3, 5, 23, 30), at(2026, 3, 6, 0, 30));
  EXPECT_EQ(calendar_ui::join_button(s, "small").str(), "");
  s.event.meeting_link = "https://meet.google.com/abc-defg-hij";
  // The service named on the button comes from the host of the link.
  EXPECT_EQ(calendar_ui::join_button(s, "small").str(),
            R"(<a class="btn join small" href="https://meet.google.com/abc-defg-hij" target="_blank" )"
            R"(rel="noopener noreferrer">Entrar no Google Meet</a>)");
  s.event.meeting_link = "https://example.com/sala";
  EXPECT_EQ(calendar_ui::join_button(s, "").str(), "") << "no known meeting service";

  // The start date is the local one: 23:30 in São Paulo is already the next day in UTC.
  EXPECT_EQ(
      calendar_ui::prepare_or_open(session, s, kSaoPaulo, "small", true).str(),
      R"(<form method="post" action="/calendar/import" class="inline"><input type="hidden" name="csrf" value="tok">)"
      R"(<input type="hidden" name="event_id" value="c1~e 1"><input type="hidden" name="date" value="2026-03-05">)"
      R"(<button class="btn primary small" type="submit" aria-label="Preparar notas: Plano &lt;b&gt;">Preparar notas</button></form>)");
  // The last argument asks for a label that includes the title. Without it the button has only its
  // visible text.
  EXPECT_FALSE(has(calendar_ui::prepare_or_open(session, s, kSaoPaulo, "", false).str(), "aria-label"));
  s.event.all_day = true;
  EXPECT_EQ(calendar_ui::prepare_or_open(session, s, kSaoPaulo, "", false).str(), "");
  // The item is still all-day, so an existing note wins over the rule that such events offer no
  // button. The id is escaped in the address.
  s.meeting_id = "m<1>";
  EXPECT_EQ(calendar_ui::prepare_or_open(session, s, kSaoPaulo, "", false).str(),
            R"(<a class="btn " href="/meetings/m&lt;1&gt;">Abrir nota</a>)");
}

}  // namespace
