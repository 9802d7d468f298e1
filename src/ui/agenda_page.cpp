/*
 * Builds the agenda page: side column, navigation bar, notices, the calendar in one of four views
 * and the detail panel of a selected item. `page` picks the view and joins the parts; the day and
 * week views go to the time grid, while the month and the list are drawn here. When the agenda
 * could not be read, the frame and its navigation are still drawn, with the error in place of the
 * calendar. View, date and selection travel in the links, so no state is kept between requests.
 */
#include "ui/agenda_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "ui/agenda_grid.hpp"
#include "ui/frame.hpp"

namespace calendar_ui {

using html::Html;

namespace {

// These limits only shorten what is shown. The month cell, the guest heading and the description
// tell that something was left out, while a list row drops guests past the sixth without a sign.
constexpr std::size_t kChipsPerDay = 3;
constexpr std::size_t kGuestsShown = 30;
constexpr std::size_t kGuestsInRow = 6;
constexpr std::size_t kDescriptionChars = 700;

// The attribute is written as markup without escaping, so pass only fixed text, with its leading
// space, since it follows directly on a tag name, a class name or a quoted value.
Html attribute_if(bool on, std::string_view attribute) { return on ? html::trusted(attribute) : Html(); }

// ---- the month grid and the list ----

// The items of the agenda on the day, in agenda order.
std::vector<const calendars::Shown*> day_items(std::span<const calendars::Shown> shown, Date day,
                                               const domain::time::Zone& zone) {
  // The pointers refer into `shown`, which must outlive the result. An item covering several days
  // is returned for each of them.
  std::vector<const calendars::Shown*> items;
  for (const calendars::Shown& item : shown)
    if (covers_day(item, day, zone)) items.push_back(&item);
  return items;
}

// A cell holds at most three chips and, for narrow screens where no chip can be read, a coloured
// mark per item (the day's link already says how many there are).
Html month_cell(std::span<const calendars::Shown* const> items, const AgendaPlace& context, Date day, Date today,
                const domain::time::Zone& zone) {
  std::string classes = "mday";
  // Month and year are both compared, so the same month of another year would count as outside
  // too.
  if (day.month() != context.date.month() || day.year() != context.date.year()) classes += " out";
  if (day == today) classes += " today";

  Html chips;
  // With five items the cell shows three chips, "+2 mais" and five marks. The label on the day
  // number counts all five.
  for (std::size_t i = 0; i < items.size() && i < kChipsPerDay; ++i)
    chips += html::format("<li>{}</li>", event_chip(context, *items[i], zone, "mchip"));
  Html more;
  if (items.size() > kChipsPerDay)
    more = html::format(R"(<a class="more" href="{}">+{} mais</a>)", link(View::Day, day), items.size() - kChipsPerDay);
  Html marks;
  for (const calendars::Shown* item : items) marks += html::format(R"(<span class="sw k{}"></span>)", item->color);
  if (!marks.empty()) marks = html::format(R"(<span class="mmarks" aria-hidden="true">{}</span>)", marks);
  return html::format(R"(<li class="{}"><a class="mnum" href="{}" aria-label="{}"{}>{}</a>{}<ul>{}</ul>{}</li>)",
                      classes, link(View::Day, day),
                      fmt::format("{}, {}", day_label(day), ui::counted(items.size(), "evento", "eventos")),
                      attribute_if(day == today, R"( aria-current="date")"), day.day(), marks, chips, more);
}

// The items of one day under its heading ("Hoje · " before today's), as the list and the month's
// list under the grid show them.
Html day_section(Date day, Date today, const Html& rows) {
  // `rows` must hold complete `li` elements, as they go straight into the `ul`. Callers skip days
  // without rows, so no heading stands over an empty list.
  const bool is_today = day == today;
  const std::string heading = is_today ? "Hoje · " + day_label(day) : day_label(day);
  return html::format(R"(<section class="lday{}"><h2>{}</h2><ul class="lrows">{}</ul></section>)",
                      attribute_if(is_today, " today"), heading, rows);
}

// The title links back to the list with this item selected, keeping the list's start date, so
// opening the detail does not move the period. The calendar name is always shown; the separator
// and the guests follow only when there are guests.
Html list_row(const calendars::Shown& item, const AgendaPlace& context, const domain::time::Zone& zone,
              const core::Session& session) {
  std::string when = item.event.all_day ? std::string("Dia inteiro")
                                        : fmt::format("{} – {}", clock_time(item.event.starts_at, zone),
                                                      clock_time(item.event.ends_at, zone));
  std::string meta = item.calendar;
  if (!item.event.attendees.empty()) {
    meta += " · ";
    for (std::size_t i = 0; i < item.event.attendees.size() && i < kGuestsInRow; ++i) {
      if (i > 0) meta += ", ";
      meta += item.event.attendees[i].name;
    }
  }
  return html::format(R"(<li class="lrow"><span class="ltime">{}</span><span class="sw k{}" aria-hidden="true"></span>)"
                      R"(<div class="lmain"><a class="ltitle" href="{}">{}</a><div class="card-meta">{}</div></div>)"
                      R"(<div class="lact">{}{}</div></li>)",
                      when, item.color, link(View::List, context.date, item.key), item.event.title, meta,
                      join_button(item, "small"), prepare_or_open(session, item, zone, "small", false));
}

// ---- the detail panel ----

std::string time_text(const calendars::Shown& item, const domain::time::Zone& zone) {
  // An all-day item's end is exclusive, so one second is taken off before the last day is read:
  // from the 5th at midnight to the 6th at midnight is the 5th alone. Without that step it would
  // read as two days.
  const Date start = local_day(item.event.starts_at, zone);
  if (item.event.all_day) {
    const Date last = local_day(item.event.ends_at - std::chrono::seconds(1), zone);
    if (start < last) return fmt::format("{} – {} · dia inteiro", day_label(start), day_label(last));
    return fmt::format("{} · dia inteiro", day_label(start));
  }
  // The end of a timed item is not shortened that way, so 22:00 to midnight names both days.
  const Date end = local_day(item.event.ends_at, zone);
  const std::string from = clock_time(item.event.starts_at, zone);
  const std::string to = clock_time(item.event.ends_at, zone);
  if (start == end) return fmt::format("{} · {} – {}", day_label(start), from, to);
  return fmt::format("{} {} – {} {}", day_label(start), from, day_label(end), to);
}

// The text is cut before it is escaped, so the limit counts the characters the reader sees and
// cannot split an entity.
Html description(std::string_view text) {
  const std::string_view trimmed = domain::text::trim(text);
  if (trimmed.empty()) return {};
  const std::string shown = domain::text::first_chars(trimmed, kDescriptionChars);
  std::string out;
  // Each pass escapes the text up to the next line break and adds one `br`. A CR LF pair is
  // skipped as one break, so "a", CR LF, LF, "b" gives two `br` and not three.
  for (std::size_t i = 0; i < shown.size();) {
    std::size_t brk = shown.find_first_of("\r\n", i);
    out += domain::text::escape(std::string_view(shown).substr(i, brk == std::string::npos ? brk : brk - i));
    if (brk == std::string::npos) break;
    out += "<br>";
    i = brk + (shown.compare(brk, 2, "\r\n") == 0 ? 2 : 1);
  }
  // Asks for one character more than the limit: a longer result means something was left out. At
  // exactly 700 characters both results are equal and no ellipsis is added.
  const bool cut = domain::text::first_chars(trimmed, kDescriptionChars + 1).size() > shown.size();
  // Built from escaped pieces and fixed line breaks only.
  return html::format(R"(<div class="evd-desc">{}{}</div>)", html::trusted(out), cut ? "…" : "");
}

// Needs `input.selected` to be set, since it is read without a test; `page` calls it only then. A
// key that is not in the agenda still gives a panel, with a close link, because an old link can
// name an item that has moved or gone.
Html detail(const PageInput& input, const calendars::Agenda& agenda, const domain::time::Zone& zone) {
  const Html close =
      html::format(R"(<a class="close" aria-label="Fechar" href="{}">×</a>)", link(input.view, input.date));
  const calendars::Shown* item = nullptr;
  for (const calendars::Shown& s : agenda.shown)
    if (s.key == *input.selected) {
      item = &s;
      break;
    }
  if (!item)
    return html::format(
        R"(<aside class="cal-detail" aria-labelledby="evd-h">{}<h2 id="evd-h">Evento fora deste período</h2>)"
        R"(<p class="hint">Ele pode ter mudado de horário ou sido cancelado.</p></aside>)",
        close);

  const auto& event = item->event;
  Html calendar = html::text(item->calendar);
  // The event's own calendar name is added only when it says more than the connection's name
  // already does.
  if (!event.calendar.empty() && event.calendar != item->calendar) calendar += html::format(" · {}", event.calendar);
  Html zone_hint;
  // The zones are compared by name, so two names for the same clock time still give the hint.
  // All-day items have no clock time to explain and get none.
  if (!event.all_day && event.time_zone && !domain::text::trim(*event.time_zone).empty() &&
      *event.time_zone != zone.name())
    zone_hint = html::format(R"(<p class="hint">Criado no fuso {}.</p>)", *event.time_zone);
  Html place;
  const std::string_view where = domain::text::trim(event.location);
  // A location that is merely the meeting link again is left out.
  if (!where.empty() && !(event.meeting_link && *event.meeting_link == where))
    place = html::format(R"(<p class="evd-row"><span aria-hidden="true">⌖</span> {}</p>)", where);
  // The order of the tests matters: an item with a note gets the first text even if it lasts all
  // day.
  std::string_view hint =
      item->meeting_id ? "Esta reunião já tem uma nota."
      : event.all_day
          ? "Eventos de dia inteiro não viram nota."
          : "Importa título, horário e convidados. O consentimento de cada pessoa você confirma depois, na nota.";
  Html guests;
  if (!event.attendees.empty()) {
    Html names;
    // With 45 guests the heading says 45 and the list stops at 30 names.
    for (std::size_t i = 0; i < event.attendees.size() && i < kGuestsShown; ++i)
      names += html::format("<li>{}</li>", event.attendees[i].name);
    guests = html::format(R"(<h3>Convidados <span class="muted">({})</span></h3><ul class="people">{}</ul>)",
                          event.attendees.size(), names);
  }
  return html::format(R"(<aside class="cal-detail" aria-labelledby="evd-h">{})"
                      R"(<p class="evd-cal"><span class="sw k{}" aria-hidden="true"></span> {}</p>)"
                      R"(<h2 id="evd-h">{}</h2><p class="evd-when">{}</p>{}{})"
                      R"(<div class="evd-actions">{}{}</div><p class="hint">{}</p>{}{}</aside>)",
                      close, item->color, calendar, event.title, time_text(*item, zone), zone_hint, place,
                      join_button(*item, ""), prepare_or_open(*input.session, *item, zone, "", false), hint, guests,
                      description(event.description));
}

// ---- the sidebar and the bar ----

Html mini_month(const PageInput& input) {
  // Stepping by whole months lands on the first of the month, so going on from 31 January gives 1
  // February and never a day that does not exist.
  const Date first_of_month(cctz::civil_month(input.date));
  const Date previous(cctz::civil_month(input.date) - 1);
  const Date next(cctz::civil_month(input.date) + 1);
  const auto [from, to] = range(input.view, input.date);
  // `day` is advanced by the inner loop and carries on from row to row, so the six weeks run on
  // without gaps: 42 days from the first day of the month view's range.
  Date day = range(View::Month, input.date).first;

  Html rows;
  for (int week = 0; week < 6; ++week) {
    Html cells;
    for (int d = 0; d < 7; ++d, ++day) {
      std::vector<std::string_view> classes;
      if (day.month() != first_of_month.month() || day.year() != first_of_month.year()) classes.push_back("out");
      if (day == input.today) classes.push_back("today");
      // Marks the days of the period on screen. The list is left out of this marking.
      if (input.view != View::List && from <= day && day <= to) classes.push_back("in");
      // A click in the month view opens that day, as choosing another day of the same month would
      // change little there. The other views stay as they are and move to the day.
      const std::string target = link(input.view == View::Month ? View::Day : input.view, day);
      cells += html::format(
          R"(<td><a{} href="{}"{}>{}</a></td>)",
          classes.empty() ? Html() : html::format(R"( class="{}")", fmt::format("{}", fmt::join(classes, " "))), target,
          attribute_if(day == input.today, R"( aria-current="date")"), day.day());
    }
    rows += html::format("<tr>{}</tr>", cells);
  }
  Html letters;
  for (std::string_view letter : MINI_LETTERS) letters += html::format(R"(<th scope="col">{}</th>)", letter);
  const std::string month = fmt::format("{} de {}", month_name(input.date.month()), input.date.year());
  return html::format(R"(<table class="mini" aria-label="{}"><caption><a href="{}" aria-label="Mês anterior">‹</a>)"
                      R"(<span class="mname">{} {}</span><a href="{}" aria-label="Próximo mês">›</a></caption>)"
                      R"(<thead><tr>{}</tr></thead><tbody>{}</tbody></table>)",
                      month, link(input.view, previous), month_name(input.date.month()), input.date.year(),
                      link(input.view, next), letters, rows);
}

// Each calendar is a small form rather than a link because it changes stored state, so it needs a
// POST and the CSRF field.
Html toggles(const PageInput& input, const calendars::Agenda& agenda) {
  // The return address keeps the selection, so the detail panel is still open after a calendar is
  // switched.
  const std::string back = link(input.view, input.date, input.selected);
  Html out;
  for (const calendars::Connection& c : agenda.connections) {
    Html warning;
    // Only the first problem of a connection is shown here; `notice` lists each one it can match
    // to a connection.
    auto problem = std::ranges::find(agenda.problems, c.id, &calendars::ConnectionProblem::connection_id);
    if (problem != agenda.problems.end())
      warning = html::format(
          R"(<span class="calwarn" title="{}"><span aria-hidden="true">!</span><span class="sr-only">Erro: {}</span></span>)",
          problem->sentence, problem->sentence);
    // The hidden value is the state to set, not the current one: a visible calendar sends "0".
    // `aria-pressed` gives the current state, so the two are opposites.
    out += html::format(
        R"(<li><form method="post" action="/calendar/connections/{}/visible">{})"
        R"(<input type="hidden" name="visible" value="{}"><input type="hidden" name="back" value="{}">)"
        R"(<button class="calrow{}" type="submit" aria-pressed="{}" title="{}"><span class="sw k{}" aria-hidden="true"></span>)"
        R"(<span class="calname">{}</span>{}</button></form></li>)",
        c.id, ui::csrf_field(input.session->csrf), c.visible ? "0" : "1", back, attribute_if(!c.visible, " off"),
        c.visible ? "true" : "false", c.visible ? "Ocultar este calendário" : "Mostrar este calendário", c.color,
        c.label, warning);
  }
  return out;
}

// `agenda` is null when it could not be read. The new-note form, the small month and the link to
// the connections do not need it and are still drawn, so the person can go on working.
Html sidebar(const PageInput& input, const calendars::Agenda* agenda) {
  Html mac;
  if (agenda && !agenda->source_titles.empty())
    mac = html::format(R"(<p class="hint">No Mac: {}</p>)", fmt::format("{}", fmt::join(agenda->source_titles, ", ")));
  return html::format(
      R"(<aside class="cal-side" aria-label="Calendários">)"
      R"(<form method="post" action="/meetings" class="newnote">{}<input type="hidden" name="title" value="Nova reunião">)"
      R"(<button class="btn primary" type="submit"><span aria-hidden="true">+</span> Nova nota</button></form>)"
      R"({}<h2 class="side-h">Meus calendários</h2><ul class="cal-list-side">{}</ul>{})"
      R"(<p><a class="btn small" href="/calendar/connections"><span aria-hidden="true">+</span> Conectar calendários</a></p>)"
      R"(</aside>)",
      ui::csrf_field(input.session->csrf), mini_month(input), agenda ? toggles(input, *agenda) : Html(), mac);
}

// The links carry no selection, so moving to another period or view closes the detail panel. The
// date is kept when the view changes, which lets the person return to the same place.
Html bar(const PageInput& input) {
  std::string noun(navigation_noun(input.view));
  Html views;
  for (View v : ALL_VIEWS) {
    const bool on = v == input.view;
    views += html::format(R"(<a{} href="{}">{}</a>)", attribute_if(on, R"( class="on" aria-current="page")"),
                          link(v, input.date), switch_label(v));
  }
  // "anterior" has one form for both genders, so it can follow any of the nouns; the label for the
  // next period comes whole from `next_label`.
  return html::format(
      R"(<div class="cal-bar"><a class="btn small" href="{}">Hoje</a>)"
      R"(<a class="btn small icon" data-key-prev aria-label="{} anterior" href="{}">‹</a>)"
      R"(<a class="btn small icon" data-key-next aria-label="{}" href="{}">›</a>)"
      R"(<h1 class="cal-title" id="cal-h">{}</h1><nav class="seg" aria-label="Visualização">{}</nav></div>)",
      link(input.view, input.today), noun, link(input.view, step(input.view, input.date, false)),
      next_label(input.view), link(input.view, step(input.view, input.date, true)),
      period_title(input.view, input.date), views);
}

// There are three outcomes: an alert when nothing could be read, nothing when no connection had a
// problem, else a warning above the items that did arrive. The first test must come first, because
// the agenda may be read only when it is there.
Html notice(const PageInput& input) {
  if (!*input.agenda)
    return html::format(R"(<div class="flash err" role="alert"><strong>Não deu para ler os calendários.</strong> {} )"
                        R"(<a href="/calendar/connections">Ver calendários</a></div>)",
                        input.agenda->error());
  const auto& problems = (*input.agenda)->problems;
  if (problems.empty()) return {};
  Html items;
  // A problem names its connection by id only, so the label is looked up, and one without a
  // matching connection is skipped.
  for (const calendars::ConnectionProblem& p : problems)
    if (const calendars::Connection* connection = (*input.agenda)->connection(p.connection_id))
      items += html::format("<li><strong>{}</strong>: {}</li>", connection->label, p.sentence);
  return html::format(
      R"(<div class="flash warn" role="status"><p>Alguns calendários não responderam; o resto está abaixo.</p>)"
      R"(<ul>{}</ul><p><a href="/calendar/connections">Ver calendários</a></p></div>)",
      items);
}

}  // namespace

Html month_grid(std::span<const calendars::Shown> shown, const AgendaPlace& context, Date today,
                const domain::time::Zone& zone) {
  Html heads;
  // The headings are fixed from Sunday to Saturday, so the month range must begin on a Sunday or
  // the columns would stand under the wrong names.
  for (cctz::weekday w :
       {cctz::weekday::sunday, cctz::weekday::monday, cctz::weekday::tuesday, cctz::weekday::wednesday,
        cctz::weekday::thursday, cctz::weekday::friday, cctz::weekday::saturday})
    heads += html::format(R"(<span class="mhead">{}</span>)", weekday_abbreviation(w));
  Html cells;
  Html days;  // every item of the grid's days whole, for screens too narrow for the chips
  const Date first = range(View::Month, context.date).first;
  // Always six weeks, whatever the month's length, so the grid keeps its height. Each day gets a
  // cell, but only days with items get a section in the list below.
  for (Date day = first; day < first + 42; ++day) {
    const auto items = day_items(shown, day, zone);
    cells += month_cell(items, context, day, today, zone);
    Html rows;
    for (const calendars::Shown* item : items)
      rows += html::format("<li>{}</li>", event_chip(context, *item, zone, "mchip"));
    if (!rows.empty()) days += day_section(day, today, rows);
  }
  return html::format(R"(<div class="mgrid"><div class="mheads">{}</div><ol class="mdays">{}</ol></div>{})", heads,
                      cells, days.empty() ? Html() : html::format(R"(<div class="mlist">{}</div>)", days));
}

Html agenda_list(std::span<const calendars::Shown> shown, const AgendaPlace& context, Date today,
                 const domain::time::Zone& zone, const core::Session& session) {
  Html sections;
  // Fourteen days, counting the start date. An all-day item is repeated on each day it covers; a
  // timed one is listed only on its local start day, so 23:00 to 01:00 gives one row, and one that
  // began before the first day gives none.
  for (Date day = context.date; day <= context.date + 13; ++day) {
    Html rows;
    for (const calendars::Shown& item : shown)
      if (covers_day(item, day, zone) && (item.event.all_day || local_day(item.event.starts_at, zone) == day))
        rows += list_row(item, context, zone, session);
    if (!rows.empty()) sections += day_section(day, today, rows);
  }
  if (sections.empty())
    sections = html::trusted(R"(<p class="empty">Nada nos calendários visíveis nestas duas semanas.</p>)");
  return html::format(R"(<div class="cal-agenda">{}</div>)", sections);
}

std::string page(const PageInput& input) {
  const auto zone = domain::time::zone_or_utc(input.session->timezone);
  // `input.agenda` points to a result that holds either the agenda or an error. From here on a
  // null pointer stands for the error, and `notice` reads its text from the input.
  const calendars::Agenda* agenda = *input.agenda ? &**input.agenda : nullptr;
  const AgendaPlace context{input.view, input.date, input.selected};

  Html body;
  Html panel;
  if (agenda) {
    switch (input.view) {
      case View::Day:
      case View::Week: {
        std::vector<Timed> timed;
        // `i` is the position in the full list, not among the timed items, because the grid uses
        // it to find the item again. With a two-day item at 0 and a meeting at 1, the only entry
        // has index 1.
        for (std::size_t i = 0; i < agenda->shown.size(); ++i)
          if (!spans_days(agenda->shown[i]))
            timed.push_back(Timed{i, agenda->shown[i].event.starts_at, agenda->shown[i].event.ends_at});
        auto [first, last] = range(input.view, input.date);
        // The grid input only views `timed` and the agenda, so it must be used up within this
        // call, as it is here.
        body = time_grid(GridInput{agenda->shown, timed, context, first, last, input.today, input.now}, zone);
        break;
      }
      case View::Month: body = month_grid(agenda->shown, context, input.today, zone); break;
      case View::List: body = agenda_list(agenda->shown, context, input.today, zone, *input.session); break;
    }
    if (input.selected) panel = detail(input, *agenda, zone);
  }

  // The panel alone decides on "has-detail": a selection without a readable agenda leaves it
  // empty, and the layout keeps its plain form.
  const Html frame = html::format(
      R"(<div class="cal-page{}" data-calendar>{}<section class="cal-main" id="agenda" aria-labelledby="cal-h">{}{}{}</section>{}</div>)",
      attribute_if(!panel.empty(), " has-detail"), sidebar(input, agenda), bar(input), notice(input), body, panel);
  std::optional<std::string_view> ok;
  if (input.flash) ok = *input.flash;
  std::optional<std::string_view> error;
  if (input.error) error = *input.error;
  ui::PageFrame page_frame = ui::signed_in("Agenda", *input.session, input.banner, ok, error);
  page_frame.skip = {"agenda", "Pular para a agenda"};  // past the side column and its mini-month
  // The address keeps view and date but leaves out the selection, so it names the period without
  // the open panel.
  page_frame.address = link(input.view, input.date, std::nullopt);
  return ui::layout(page_frame, frame);
}

}  // namespace calendar_ui
