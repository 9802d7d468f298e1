// Placing timed items on the agenda's time grid: rows, spans, columns and widths, and the grid's
// mark-up around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"
#include "ui/agenda_grid.hpp"

namespace {

using calendar_ui::Date;
using calendar_ui::Placed;
using calendar_ui::Timed;

// Dereferenced while the program starts, so the zone has to be found before any test runs. São
// Paulo has no clock change around these dates: every day has 24 hours, or 96 quarter-hour rows.
const domain::time::Zone kSaoPaulo = *domain::time::find_zone("America/Sao_Paulo");
const Date kDay(2026, 3, 5);

// Reads the date and time as São Paulo wall-clock time and returns the instant.
domain::time::Instant at(Date d, int h, int mi) {
  return cctz::convert(cctz::civil_second(d.year(), d.month(), d.day(), h, mi, 0), kSaoPaulo.tz());
}

// Items of kDay from "HH:MM" pairs; an end before the start is on the next day.
std::vector<Timed> items(const std::vector<std::pair<std::string, std::string>>& spans) {
  // An item's index is its position in the input, taken from the size before it is added. Equal
  // times stay on one day as a zero-length item, while "23:00" to "00:00" ends at the next
  // midnight.
  std::vector<Timed> out;
  for (const auto& [from, to] : spans) {
    auto hm = [](const std::string& t) { return std::pair{std::stoi(t.substr(0, 2)), std::stoi(t.substr(3, 2))}; };
    auto [fh, fm] = hm(from);
    auto [th, tm] = hm(to);
    auto start = at(kDay, fh, fm);
    auto end = at(kDay, th, tm);
    if (end < start) end = at(kDay + 1, th, tm);
    out.push_back(Timed{out.size(), start, end});
  }
  return out;
}

// Writes one placement as "#index rrow sspan ccolumn wwidth", in the order returned, so a case
// checks the order of the items as well as their places.
std::string text(const std::vector<Placed>& placed) {
  std::string out;
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (const Placed& p : placed)
    out += "#" + std::to_string(p.index) + " r" + std::to_string(p.row) + " s" + std::to_string(p.span) + " c" +
           std::to_string(p.column) + " w" + std::to_string(p.width) + "; ";
#pragma GCC diagnostic pop
  return out;
}

TEST(AgendaLayout, PlacesItemsOfOneDay) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> spans;
    std::string placed;
  };
  // Rows are quarter hours counted from 1, so 09:00 is 9 × 4 + 1 = 37 and an hour spans 4. The
  // width is 12 units shared by the overlapping columns: three columns get 4 each, starting at 1,
  // 5 and 9. Five do not divide 12, so they use six slots of 2 and leave the one at 11 empty. A
  // partly used quarter hour counts whole: 08:00 to 08:20 takes 2 rows.
  const std::vector<Case> cases = {
      {"touching items are two clusters",
       {{"09:00", "10:00"}, {"10:00", "11:00"}},
       "#0 r37 s4 c1 w12; #1 r41 s4 c1 w12; "},
      {"longer first, then by start",
       {{"09:30", "10:30"}, {"09:00", "10:00"}, {"09:00", "11:00"}},
       "#2 r37 s8 c1 w4; #1 r37 s4 c5 w4; #0 r39 s4 c9 w4; "},
      {"a free column is reused",
       {{"09:00", "11:00"}, {"09:00", "09:30"}, {"10:00", "10:30"}},
       "#0 r37 s8 c1 w6; #1 r37 s2 c7 w6; #2 r41 s2 c7 w6; "},
      {"five columns are drawn in six slots",
       {{"09:00", "10:00"}, {"09:00", "10:00"}, {"09:00", "10:00"}, {"09:00", "10:00"}, {"09:00", "10:00"}},
       "#0 r37 s4 c1 w2; #1 r37 s4 c3 w2; #2 r37 s4 c5 w2; #3 r37 s4 c7 w2; #4 r37 s4 c9 w2; "},
      {"columns past the sixth share the last",
       {{"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"},
        {"09:00", "10:00"}},
       "#0 r37 s4 c1 w2; #1 r37 s4 c3 w2; #2 r37 s4 c5 w2; #3 r37 s4 c7 w2; #4 r37 s4 c9 w2; "
       "#5 r37 s4 c11 w2; #6 r37 s4 c11 w2; #7 r37 s4 c11 w2; "},
      {"into the next day", {{"22:00", "02:00"}}, "#0 r89 s8 c1 w12; "},
      {"zero length", {{"14:00", "14:00"}}, "#0 r57 s1 c1 w12; "},
      {"a 23:50 start", {{"23:50", "00:20"}}, "#0 r96 s1 c1 w12; "},
      {"twenty minutes", {{"08:00", "08:20"}}, "#0 r33 s2 c1 w12; "},
      {"seconds dropped, a short item still one row", {{"08:00", "08:05"}}, "#0 r33 s1 c1 w12; "},
      {"ends at midnight", {{"23:00", "00:00"}}, "#0 r93 s4 c1 w12; "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(calendar_ui::lay_out(kDay, items(c.spans), kSaoPaulo)), c.placed) << c.name;
}

TEST(AgendaLayout, ItemsReachingIntoTheNextDay) {
  // The same kind of items seen from the following day. The part before midnight is cut off, so
  // each one starts at row 1: 22:00 to 02:00 leaves two hours, 8 rows, and a single minute past
  // midnight still takes one.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{"22:00", "02:00"}}, "#0 r1 s8 c1 w12; "},
      {{{"23:00", "00:00"}}, ""},  // ends at midnight: not drawn on the day it ends
      {{{"23:00", "00:01"}}, "#0 r1 s1 c1 w12; "},
      {{{"23:50", "00:20"}}, "#0 r1 s2 c1 w12; "},
  };
  for (const auto& [spans, placed] : cases)
    EXPECT_EQ(text(calendar_ui::lay_out(kDay + 1, items(spans), kSaoPaulo)), placed) << spans[0].first;
  // An item that has not begun by the end of the day asked for gives no placement.
  EXPECT_EQ(text(calendar_ui::lay_out(kDay - 1, items({{"09:00", "10:00"}}), kSaoPaulo)), "");
  // A whole day in the middle of a long item fills the column.
  std::vector<Timed> long_one{Timed{0, at(kDay - 1, 12, 0), at(kDay + 1, 12, 0)}};
  EXPECT_EQ(text(calendar_ui::lay_out(kDay, long_one, kSaoPaulo)), "#0 r1 s96 c1 w12; ");
}

TEST(AgendaLayout, FlushOfAnEmptyClusterAddsNothing) {
  calendar_ui::Cluster cluster;
  std::vector<Placed> out;
  calendar_ui::flush(cluster, out);
  EXPECT_TRUE(out.empty());
  // The fields are index, start minute, end minute and a column counted from 0. The highest column
  // is 2, so the cluster is three columns wide although it has two items, and each gets width 4.
  // Minute 60 is row 5. The end at 2000 is cut at 1440, the end of the day, which leaves 1380 / 15
  // = 92 rows.
  cluster = {{4, 60, 75, 2}, {5, 60, 2000, 0}};
  calendar_ui::flush(cluster, out);
  EXPECT_TRUE(cluster.empty());
  EXPECT_EQ(text(out), "#4 r5 s1 c9 w4; #5 r5 s92 c1 w4; ");
}

using testsupport::has;

// Color 2 is what appears as the class "k2" in the mark-up, and the calendar's name becomes part
// of each block's label.
calendars::Shown shown(std::string key, std::string title, domain::time::Instant start, domain::time::Instant end) {
  calendars::Shown s;
  s.key = std::move(key);
  s.calendar = "Trabalho";
  s.event = providers::calendar::CalendarEvent::timed("e", std::move(title), start, end);
  s.color = 2;
  return s;
}

TEST(AgendaLayout, GridMarkUp) {
  std::vector<calendars::Shown> list = {
      shown("c~trip", "Viagem", at(kDay, 8, 0), at(kDay + 1, 8, 0)),  // 24 h: a chip on two days
      shown("c~a", "Plano & meta", at(kDay, 9, 0), at(kDay, 9, 20)),
      shown("c~b", "Revisão", at(kDay, 10, 0), at(kDay, 10, 45)),
  };
  // A meeting id is what marks the event as having a note: its block gets the class "noted" and
  // "com nota" in its label.
  list[2].meeting_id = "m1";
  // Each number is a position in the list above. The 24-hour item is left out here, so the grid
  // has to show it in the all-day strip.
  std::vector<Timed> timed{{1, list[1].event.starts_at, list[1].event.ends_at},
                           {2, list[2].event.starts_at, list[2].event.ends_at}};
  // GCC 12 wrongly reports the optional's flag as uninitialised when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  calendar_ui::GridInput input{
      list, timed, {calendar_ui::View::Week, kDay, "c~a"}, Date(2026, 3, 1), Date(2026, 3, 7), kDay, at(kDay, 10, 37)};
#pragma GCC diagnostic pop
  // The input asks for the week of 1 to 7 March with "c~a" selected, today on the 5th and the time
  // at 10:37. That is minute 637, and 637 / 15 gives 42 full quarters, so the line of now belongs
  // in row 43.
  const std::string grid = calendar_ui::time_grid(input, kSaoPaulo).str();

  EXPECT_TRUE(grid.starts_with(
      R"(<div class="tgrid d7"><div class="thead"><span class="gutter"></span>)"
      R"(<a class="dhead" href="/calendar?view=day&amp;date=2026-03-01"><span>dom.</span> <b>1</b></a>)"))
      << grid;
  // The flag says whether the text must occur in the grid or must be absent. Attribute values are
  // expected escaped: "&" as "&amp;" and the "~" of a key as "%7E" inside a link.
  const testsupport::Fragment fragments[] = {
      {R"(<a class="dhead today" href="/calendar?view=day&amp;date=2026-03-05" aria-current="date"><span>qui.</span> <b>5</b></a>)",
       true, "today's heading is marked as the date"},
      {R"(<div class="tstrip"><span class="gutter">dia todo</span><div class="acell"></div>)", true,
       "the all-day strip"},
      {"Viagem</span> <span class=\"ev-h\"", false, "never a block"},
      {R"(<div class="tscroll" data-cal-scroll tabindex="0" aria-label="Horários"><div class="tbody"><div class="hours" aria-hidden="true"><span class="hr r1">00:00</span>)",
       true, "the scrolling hours, labelled"},
      {R"(<span class="hr r93">23:00</span></div>)", true, "the last hour"},
      {R"(<ol class="dcol today" aria-label="quinta-feira, 5 de março de 2026">)"
       R"(<li class="ev k2 r37 s2 c1 w12 short sel"><a href="/calendar?view=week&amp;date=2026-03-05&amp;event=c%7Ea" )"
       R"(aria-label="Plano &amp; meta 09:00 – 09:20, quinta-feira 5 de março, Trabalho">)"
       R"(<span class="ev-t">Plano &amp; meta</span> <span class="ev-h">09:00 – 09:20</span></a></li>)"
       R"(<li class="ev k2 r41 s3 c1 w12 noted">)",
       true, "a short block, selected, in today's column, its name with calendar and time"},
      {R"(, Trabalho, com nota">)", true, "a block with a note says so in its name"},
      {R"(<li class="now r43" aria-hidden="true" data-now data-minute="637"></li></ol>)", true,
       "the line of now, in today's column"},
  };
  testsupport::expect_fragments(grid, fragments);
  // Different first and last positions prove at least two chips.
  EXPECT_NE(grid.find("allday k2"), grid.rfind("allday k2")) << "the 24-hour item is a chip on both days";
  // Equal positions would also result from no match at all, but the fragments above already
  // require the line to be there, so this proves exactly one.
  EXPECT_EQ(grid.find("data-now"), grid.rfind("data-now")) << "one line, in today's column";

  // Only today's date changes; the time of now stays on the 5th. With no column for today there is
  // nowhere to draw the line.
  input.today = Date(2026, 3, 9);  // outside the week
  EXPECT_FALSE(has(calendar_ui::time_grid(input, kSaoPaulo).str(), "data-now"));
}

}  // namespace
