/*
 * Places the timed items of each day in a grid of quarter-hour rows and writes that grid as HTML.
 * `time_grid` calls `lay_out` for each day drawn; that cuts the items to the day's minutes, sorts
 * them, groups those linked by overlap into clusters and gives each a column, and `flush` turns a
 * finished cluster into grid positions. The positions leave as class names, so the stylesheet must
 * know each row, span, column and width used. Placed items keep their index into the agenda list,
 * from which the block's text is read.
 */
#include "ui/agenda_grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "calendars/calendars.hpp"

namespace calendar_ui {

using html::Html;

namespace {

// Rows are 1440 / 15 = 96. The 15 is also written out in `flush` and `time_grid`, and the hour
// labels step by 4 rows, so another row length means changing all of them.
constexpr std::uint32_t kDayMinutes = 1440;
constexpr std::uint32_t kRows = 96;
constexpr std::uint32_t kShortestMinutes = 15;

// Seconds are dropped: 09:30:59 gives 570.
std::uint32_t minute_of(const cctz::civil_second& at) {
  return static_cast<std::uint32_t>(at.hour() * 60 + at.minute());
}

// The minutes of the item on the day, or nothing when it is not on it.
std::optional<Member> day_minutes(Date day, const Timed& item, const cctz::time_zone& tz) {
  // Both ends are converted to local time before the dates are compared, so the same item can fall
  // on different days for viewers in different zones.
  const cctz::civil_second start = cctz::convert(item.starts_at, tz);
  const cctz::civil_second end = cctz::convert(item.ends_at, tz);
  const Date first(start);
  const Date last(end);
  if (day < first || day > last) return std::nullopt;
  // An item that ends at midnight does not reach into the day it ends on.
  if (day == last && item.ends_at > item.starts_at && end.hour() == 0 && end.minute() == 0 && first < day)
    return std::nullopt;
  Member m;
  m.index = item.index;
  // A part outside the day is cut off: 22:00 to 02:00 gives 1320..1440 on the first day and 0..120
  // on the second.
  m.start = first == day ? minute_of(start) : 0;
  m.end = last == day ? minute_of(end) : kDayMinutes;
  // Gives very short items a readable height, and keeps the end after the start when clocks go
  // back during the item. A start at 23:59 gives 1439..1454, past the day's end, which `flush`
  // cuts again.
  m.end = std::max(m.end, m.start + kShortestMinutes);
  return m;
}

// Ends are exclusive, so an item ending at 10:00 and one starting at 10:00 can share a column.
bool overlaps(const Member& a, const Member& b) { return a.start < b.end && b.start < a.end; }

// The accessible name of a block: what it shows (title, then the times) first, then the day, the
// calendar and whether it has a note.
std::string block_label(const calendars::Shown& item, const domain::time::Zone& zone) {
  const Date start = local_day(item.event.starts_at, zone);
  std::string out = fmt::format("{} {} – {}, {} {} de {}, {}", item.event.title, clock_time(item.event.starts_at, zone),
                                clock_time(item.event.ends_at, zone), weekday_name(cctz::get_weekday(start)),
                                start.day(), month_name(start.month()), item.calendar);
  if (item.meeting_id) out += ", com nota";
  return out;
}

}  // namespace

// Twelve width units divide evenly by 1, 2, 3, 4 and 6 but not by 5, so five columns are drawn as
// six. An item of 10:10 to 10:50 starts at minute 610: row 610 / 15 + 1 = 41, span (40 + 14) / 15
// = 3. The span's upper bound needs a start below 1440. An empty cluster adds nothing.
void flush(Cluster& cluster, std::vector<Placed>& out) {
  std::uint32_t n = 1;
  for (const Member& m : cluster) n = std::max(n, m.column + 1);
  const std::uint32_t shown = n <= 4 ? n : 6;
  const std::uint32_t width = 12 / shown;
  for (const Member& m : cluster) {
    const std::uint32_t column = std::min(m.column, shown - 1);
    const std::uint32_t length = std::min(m.end, kDayMinutes) - m.start;
    const std::uint32_t span = std::clamp<std::uint32_t>((length + 14) / 15, 1, kRows - m.start / 15);
    out.push_back(Placed{m.index, m.start / 15 + 1, span, column * width + 1, width});
  }
  cluster.clear();
}

std::vector<Placed> lay_out(Date day, std::span<const Timed> items, const domain::time::Zone& zone) {
  std::vector<Member> on_day;
  for (const Timed& item : items)
    if (auto m = day_minutes(day, item, zone.tz())) on_day.push_back(*m);
  // Clusters are found in one pass only because starts ascend. Among equal starts the longer item
  // goes first and takes the lower column; the index settles full ties, so the layout is the same
  // on each load.
  std::sort(on_day.begin(), on_day.end(), [](const Member& a, const Member& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.index < b.index;
  });

  std::vector<Placed> out;
  Cluster cluster;
  std::uint32_t cluster_end = 0;
  for (Member item : on_day) {
    // Nothing in the cluster reaches this item, nor any later one, so its column count is final.
    if (!cluster.empty() && item.start >= cluster_end) {
      flush(cluster, out);
      cluster_end = 0;
    }
    std::uint32_t column = 0;
    // Finds the lowest free column, starting over after each clash because members are not ordered
    // by column. With A 9:00–10:00, B 9:30–11:00 and C 10:00–10:30, A gets 0, B gets 1 and C gets
    // 0 again; all three stay in one cluster, each half the width.
    for (auto it = cluster.begin(); it != cluster.end();) {
      if (it->column == column && overlaps(*it, item)) {
        ++column;
        it = cluster.begin();
      } else {
        ++it;
      }
    }
    item.column = column;
    cluster.push_back(item);
    cluster_end = std::max(cluster_end, item.end);
  }
  flush(cluster, out);
  return out;
}

Html time_grid(const GridInput& input, const domain::time::Zone& zone) {
  const auto days = static_cast<int>(input.last - input.first) + 1;
  const AgendaPlace& context = input.context;

  Html heads;
  Html strip;
  Html columns;
  for (Date day = input.first; day <= input.last; ++day) {
    const bool today = day == input.today;
    heads += html::format(R"(<a class="dhead{}" href="{}"{}><span>{}</span> <b>{}</b></a>)",
                          today ? html::trusted(" today") : Html(), link(View::Day, day),
                          today ? html::trusted(R"( aria-current="date")") : Html(),
                          weekday_abbreviation(cctz::get_weekday(day)), day.day());

    Html chips;
    for (const calendars::Shown& item : input.shown)
      if (spans_days(item) && covers_day(item, day, zone)) chips += event_chip(context, item, zone, "allday");
    strip += html::format(R"(<div class="acell">{}</div>)", chips);

    Html blocks;
    // `p.index` came from `Timed::index`, so `input.timed` must be built from this same
    // `input.shown` list. Items for which `spans_days` holds go to the strip above instead.
    for (const Placed& p : lay_out(day, input.timed, zone)) {
      const calendars::Shown& item = input.shown[p.index];
      std::string classes = fmt::format("ev k{} r{} s{} c{} w{}", item.color, p.row, p.span, p.column, p.width);
      if (p.span < 3) classes += " short";
      if (context.selected && *context.selected == item.key) classes += " sel";
      if (item.meeting_id) classes += " noted";
      blocks += html::format(
          R"(<li class="{}"><a href="{}" aria-label="{}"><span class="ev-t">{}</span> <span class="ev-h">{} – {}</span></a></li>)",
          classes, link(context.view, context.date, item.key), block_label(item, zone), item.event.title,
          clock_time(item.event.starts_at, zone), clock_time(item.event.ends_at, zone));
    }
    if (today) {
      // The line sits in the row of the current quarter hour, and the exact minute goes along as
      // data: 14:20 is minute 860, row 58.
      const std::uint32_t minute = minute_of(cctz::convert(input.now, zone.tz()));
      blocks += html::format(R"(<li class="now r{}" aria-hidden="true" data-now data-minute="{}"></li>)",
                             minute / 15 + 1, minute);
    }
    columns += html::format(R"(<ol class="dcol{}" aria-label="{} de {}">{}</ol>)",
                            today ? html::trusted(" today") : Html(), day_label(day), day.year(), blocks);
  }

  Html hours;
  // Four rows an hour: 09:00 is labelled at row 37, the row where a block starting at 540 begins.
  for (int h = 0; h < 24; ++h) hours += html::format(R"(<span class="hr r{}">{:02}:00</span>)", 4 * h + 1, h);

  return html::format(R"(<div class="tgrid d{}"><div class="thead"><span class="gutter"></span>{}</div>)"
                      R"(<div class="tstrip"><span class="gutter">dia todo</span>{}</div>)"
                      R"(<div class="tscroll" data-cal-scroll tabindex="0" aria-label="Horários"><div class="tbody">)"
                      R"(<div class="hours" aria-hidden="true">{}</div>{}</div></div></div>)",
                      days, heads, strip, hours, columns);
}

}  // namespace calendar_ui
