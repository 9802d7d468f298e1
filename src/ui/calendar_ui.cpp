/*
 * Turns a view and a date into the agenda's windows, addresses and Portuguese headings, and
 * calendar items into labels and small pieces of mark-up. Query text enters through view_of and
 * date_of; range gives the dates to show, step the neighbouring date, and link writes view and
 * date back as query text that the first two can read again. One table holds the texts of the
 * views and serves both directions. The functions for items first turn instants into civil dates
 * or clock times in the caller's zone, so the same item can fall on different days in different
 * zones.
 */
#include "ui/calendar_ui.hpp"

#include <fmt/format.h>

#include <chrono>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "domain/ical.hpp"
#include "domain/percent.hpp"
#include "domain/summary.hpp"
#include "ui/frame.hpp"

namespace calendar_ui {

using html::Html;

namespace {

constexpr std::string_view kMonths[] = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                                        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
constexpr std::string_view kMonthAbbreviations[] = {"jan.", "fev.", "mar.", "abr.", "mai.", "jun.",
                                                    "jul.", "ago.", "set.", "out.", "nov.", "dez."};

// The fixed texts of each view, in the order of the enum.
struct ViewTexts {
  View view;
  std::string_view query;  // the query value
  std::string_view noun;   // what the previous button calls it, before "anterior"
  std::string_view next;   // the next button, "Próximo" or "Próxima" as the noun takes
  std::string_view label;  // the view switch
};
// The row position must equal the enum value, because texts_of indexes by it, while view_of
// searches the rows and returns their view field. A row out of place would make the two directions
// disagree.
constexpr std::array<ViewTexts, 4> kViews{{
    {View::Day, "day", "Dia", "Próximo dia", "Dia"},
    {View::Week, "week", "Semana", "Próxima semana", "Semana"},
    {View::Month, "month", "Mês", "Próximo mês", "Mês"},
    {View::List, "list", "Período", "Próximo período", "Lista"},
}};

// The remainder keeps the index inside the table even for a value cast from outside the enum.
const ViewTexts& texts_of(View view) { return kViews[static_cast<std::size_t>(view) % kViews.size()]; }

// Monday 0 .. Sunday 6.
int weekday_index(Date date) {
  switch (cctz::get_weekday(date)) {
    case cctz::weekday::monday: return 0;
    case cctz::weekday::tuesday: return 1;
    case cctz::weekday::wednesday: return 2;
    case cctz::weekday::thursday: return 3;
    case cctz::weekday::friday: return 4;
    case cctz::weekday::saturday: return 5;
    case cctz::weekday::sunday: return 6;
  }
  return 0;
}

// The Sunday on or before the date.
Date sunday_on_or_before(Date date) {
  int w = weekday_index(date);
  // Sunday is index 6 and stays put; the general formula would take it back a full 7 days.
  // Wednesday is index 2, so it goes back 3 days, to Sunday.
  return w == 6 ? date : date - (w + 1);
}

// Converting to civil_month drops the day, and converting back to a civil day fills in 1.
Date first_of_month(Date date) { return Date(cctz::civil_month(date)); }

// The cast truncates, so a fraction of a second never lifts an item to the next whole second. The
// result is negative when the end lies before the start.
std::int64_t whole_seconds(const calendars::Shown& item) {
  return std::chrono::duration_cast<std::chrono::seconds>(item.event.ends_at - item.event.starts_at).count();
}

}  // namespace

std::string_view query_value(View view) { return texts_of(view).query; }

std::string_view navigation_noun(View view) { return texts_of(view).noun; }

std::string_view next_label(View view) { return texts_of(view).next; }

std::string_view switch_label(View view) { return texts_of(view).label; }

// The comparison is case-sensitive: "day" gives Day, but "Day" matches no row and falls through to
// Week.
View view_of(std::optional<std::string_view> text) {
  if (text)
    for (const ViewTexts& row : kViews)
      if (*text == row.query) return row.view;
  return View::Week;
}

std::optional<Date> date_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return calendars::day_of(*text);
}

std::pair<Date, Date> range(View view, Date date) {
  switch (view) {
    case View::Day: return {date, date};
    case View::Week: {
      Date first = sunday_on_or_before(date);
      return {first, first + 6};
    }
    // 42 days always hold the whole month: at most 6 days lead in from the previous month, and 6 +
    // 31 is 37. For May 2026, whose first day is a Friday, the window runs from 26 April to 6
    // June.
    case View::Month: {
      Date first = sunday_on_or_before(first_of_month(date));
      return {first, first + 41};
    }
    case View::List: return {date, date + 13};
  }
  return {date, date};
}

// Day, week and list move by the length of their own window (1, 7 and 14 days), so successive
// windows neither overlap nor leave a gap.
Date step(View view, Date date, bool forward) {
  const int sign = forward ? 1 : -1;
  switch (view) {
    case View::Day: return date + sign;
    case View::Week: return date + 7 * sign;
    // Stepping whole months lands on day 1, so 31 January goes forward to 1 February rather than
    // spilling into March. The day is not kept: stepping back then gives 1 January.
    case View::Month: return Date(cctz::civil_month(date) + sign);
    case View::List: return date + 14 * sign;
  }
  return date;
}

std::string link(View view, Date date, std::optional<std::string_view> event_id) {
  std::string out = fmt::format("/calendar?view={}&date={}", query_value(view), date_text(date));
  // The id is encoded so that a character such as & or = inside it can't end the parameter early.
  if (event_id) out += "&event=" + domain::percent::form_encode(*event_id);
  return out;
}

std::string_view weekday_name(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::monday: return "segunda-feira";
    case cctz::weekday::tuesday: return "terça-feira";
    case cctz::weekday::wednesday: return "quarta-feira";
    case cctz::weekday::thursday: return "quinta-feira";
    case cctz::weekday::friday: return "sexta-feira";
    case cctz::weekday::saturday: return "sábado";
    case cctz::weekday::sunday: return "domingo";
  }
  return "";
}

std::string_view weekday_abbreviation(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::monday: return "seg.";
    case cctz::weekday::tuesday: return "ter.";
    case cctz::weekday::wednesday: return "qua.";
    case cctz::weekday::thursday: return "qui.";
    case cctz::weekday::friday: return "sex.";
    case cctz::weekday::saturday: return "sáb.";
    case cctz::weekday::sunday: return "dom.";
  }
  return "";
}

// The month must be at least 1: 13 wraps round to "janeiro", but in C++ the remainder of a
// negative number is negative, so 0 would index before the table. The same holds for
// month_abbreviation.
std::string_view month_name(int month) { return kMonths[(month - 1) % 12]; }

std::string_view month_abbreviation(int month) { return kMonthAbbreviations[(month - 1) % 12]; }

// The conversion to a civil day cuts off the time after the zone is applied. An instant of 01:00
// UTC on 5 March is still 4 March in a zone three hours behind.
Date local_day(domain::time::Instant at, const domain::time::Zone& zone) { return Date(cctz::convert(at, zone.tz())); }

std::string date_text(Date date) { return domain::summary::date_text(date); }

std::string day_label(Date date) {
  return fmt::format("{}, {} de {}", weekday_name(cctz::get_weekday(date)), date.day(), month_name(date.month()));
}

std::string day_group(Date date, Date today) {
  // Positive for past dates, negative for future ones. With today at 10 March, 4 March is 6 days
  // back and gets its day label, while 3 March is 7 back and gets "Março", a heading shared by the
  // earlier days of that month.
  auto days = today - date;
  if (days == 0) return "Hoje";
  if (days == 1) return "Ontem";
  if (days < 0 || days <= 6) return day_label(date);
  std::string month(month_name(date.month()));
  // Every month name starts with an ASCII letter.
  month[0] = static_cast<char>(month[0] - 'a' + 'A');
  if (date.year() != today.year()) month += fmt::format(" de {}", date.year());
  return month;
}

std::string clock_time(domain::time::Instant at, const domain::time::Zone& zone) {
  auto cs = cctz::convert(at, zone.tz());
  return fmt::format("{:02}:{:02}", cs.hour(), cs.minute());
}

std::string event_label(const calendars::Shown& item, const domain::time::Zone& zone) {
  std::string when;
  if (item.event.all_day) {
    when = "dia inteiro";
  } else {
    // Only the start's date is spoken. An item running past midnight reads like "22:00 a 01:00",
    // with no second date.
    Date start = local_day(item.event.starts_at, zone);
    when = fmt::format("{} {} de {}, {} a {}", weekday_name(cctz::get_weekday(start)), start.day(),
                       month_name(start.month()), clock_time(item.event.starts_at, zone),
                       clock_time(item.event.ends_at, zone));
  }
  std::string out = fmt::format("{}, {}, {}", item.event.title, when, item.calendar);
  if (item.meeting_id) out += ", com nota";
  return out;
}

std::string period_title(View view, Date date) {
  switch (view) {
    case View::Day: return fmt::format("{} de {}", day_label(date), date.year());
    case View::Week: {
      auto [first, last] = range(View::Week, date);
      // The year is tested before the month because a week across New Year differs in both. The
      // week of 27 December 2026 gives "27 de dez. de 2026 – 2 de jan. de 2027"; the month form
      // would drop the first year.
      if (first.year() != last.year())
        return fmt::format("{} de {} de {} – {} de {} de {}", first.day(), month_abbreviation(first.month()),
                           first.year(), last.day(), month_abbreviation(last.month()), last.year());
      if (first.month() != last.month())
        return fmt::format("{} de {} – {} de {} de {}", first.day(), month_abbreviation(first.month()), last.day(),
                           month_abbreviation(last.month()), last.year());
      return fmt::format("{} – {} de {} de {}", first.day(), last.day(), month_name(first.month()), first.year());
    }
    case View::Month: return fmt::format("{} de {}", month_name(date.month()), date.year());
    case View::List:
      return fmt::format("Próximas duas semanas a partir de {} de {}", date.day(), month_name(date.month()));
  }
  return {};
}

bool covers_day(const calendars::Shown& item, Date day, const domain::time::Zone& zone) {
  Date first = local_day(item.event.starts_at, zone);
  // The end is exclusive: an item from 22:00 to 00:00 has its last second at 23:59:59 and stays
  // off the next day. Without the separate case for zero length, an item at exactly 00:00 would
  // get a last day before its first and show on no day.
  Date last = item.event.ends_at > item.event.starts_at ? local_day(item.event.ends_at - std::chrono::seconds(1), zone)
                                                        : local_day(item.event.ends_at, zone);
  return first <= day && day <= last;
}

// Length decides here, not midnight: an item from 20:00 to 06:00 covers two days under covers_day
// yet is false here, while one from 10:00 to 10:00 the next day is true.
bool spans_days(const calendars::Shown& item) { return item.event.all_day || whole_seconds(item) > 86399; }

Html event_chip(const AgendaPlace& context, const calendars::Shown& item, const domain::time::Zone& zone,
                std::string_view base_class) {
  std::string classes = fmt::format("{} k{}", base_class, item.color);
  if (context.selected && *context.selected == item.key) classes += " sel";
  if (item.meeting_id) classes += " noted";
  Html time;
  std::string label = event_label(item, zone);
  // The exact opposite of spans_days; the two limits must change together. Items in the strip keep
  // an empty time, so neither their text nor their label begins with an hour.
  if (!item.event.all_day && whole_seconds(item) < 86400) {
    const std::string start = clock_time(item.event.starts_at, zone);
    time = html::format(R"(<span class="ev-h">{} </span>)", start);
    // The name begins with what the chip shows: its start time, then the title.
    label = start + " " + label;
  }
  // The link keeps the view and date of the current page and changes just the selected item, so
  // opening a chip doesn't move the window.
  return html::format(R"(<a class="{}" href="{}" aria-label="{}">{}<span class="ev-t">{}</span></a>)", classes,
                      link(context.view, context.date, item.key), label, time, item.event.title);
}

// Empty in two cases: the item has no link, or meeting_host finds no service for it. The button
// therefore always has a service name to show.
Html join_button(const calendars::Shown& item, std::string_view extra_class) {
  if (!item.event.meeting_link) return {};
  auto service = domain::ical::meeting_host(*item.event.meeting_link);
  if (!service) return {};
  return html::format(R"(<a class="btn join {}" href="{}" target="_blank" rel="noopener noreferrer">Entrar no {}</a>)",
                      extra_class, *item.event.meeting_link, *service);
}

Html prepare_or_open(const core::Session& session, const calendars::Shown& item, const domain::time::Zone& zone,
                     std::string_view extra_class, bool labelled) {
  // This test comes before the all-day one, so an all-day item that already has a meeting still
  // gets its link.
  if (item.meeting_id)
    return html::format(R"(<a class="btn {}" href="/meetings/{}">Abrir nota</a>)", extra_class, *item.meeting_id);
  if (item.event.all_day) return {};
  // The title in the label tells apart buttons that all read "Preparar notas" when several stand
  // on one page.
  Html label = labelled ? html::format(R"( aria-label="Preparar notas: {}")", item.event.title) : Html();
  // The form posts the item's key with the local day of its own start, which may differ from the
  // date the page is showing, and carries the session's CSRF field.
  return html::format(
      R"(<form method="post" action="/calendar/import" class="inline">{}<input type="hidden" name="event_id" value="{}">)"
      R"(<input type="hidden" name="date" value="{}">)"
      R"(<button class="btn primary {}" type="submit"{}>Preparar notas</button></form>)",
      ui::csrf_field(session.csrf), item.key, date_text(local_day(item.event.starts_at, zone)), extra_class, label);
}

}  // namespace calendar_ui
