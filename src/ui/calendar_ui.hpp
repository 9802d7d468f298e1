// The agenda's shared vocabulary: the four views and their windows, the agenda address, the
// Portuguese names of weekdays, months and colours, every date and time label built from them,
// the two predicates that decide on which days an item shows, and the small pieces of mark-up
// that the agenda, home and person pages share. Everything here is a pure function of its
// arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <cctz/civil_time.h>

#include "base/html.hpp"
#include "domain/time.hpp"
#include "ui/records_fwd.hpp"

namespace calendar_ui {

using Date = cctz::civil_day;

// ---- views ----

enum class View : std::uint8_t { Day, Week, Month, List };

inline constexpr std::array<View, 4> ALL_VIEWS{View::Day, View::Week, View::Month, View::List};

// "day", "week", "month", "list".
std::string_view query_value(View view);
// What the previous button calls the view, before "anterior": "Dia", "Semana", "Mês", "Período".
std::string_view navigation_noun(View view);
// The label of the next button: "Próximo dia", "Próxima semana", "Próximo mês", "Próximo período".
std::string_view next_label(View view);
// The label of the view switch: "Dia", "Semana", "Mês", "Lista".
std::string_view switch_label(View view);

// The view whose query value is exactly the text; Week for none or any other text.
View view_of(std::optional<std::string_view> text);

// The date of a "%Y-%m-%d" text trimmed of white space, when it reads and its year lies in
// 1970..2200; otherwise nothing (the page then uses today).
std::optional<Date> date_of(std::optional<std::string_view> text);

// The inclusive window of dates the view shows for the date.
std::pair<Date, Date> range(View view, Date date);

// The date the previous (`forward` false) or next button opens.
Date step(View view, Date date, bool forward);

// "/calendar?view={}&date={}", then "&event=" and the form-encoded id when one is given.
std::string link(View view, Date date, std::optional<std::string_view> event_id = std::nullopt);

// ---- names ----

// "quinta-feira", Monday first as the weekday names go.
std::string_view weekday_name(cctz::weekday w);
// "qui.".
std::string_view weekday_abbreviation(cctz::weekday w);
// The column letters of the mini month, Sunday first.
inline constexpr std::array<std::string_view, 7> MINI_LETTERS{"D", "S", "T", "Q", "Q", "S", "S"};

// "março": the month (1..12) in lower case.
std::string_view month_name(int month);
// "mar.".
std::string_view month_abbreviation(int month);

// The names of the colours 0..9 of calendar connections (the k0..k9 classes).
inline constexpr std::array<std::string_view, 10> COLOR_NAMES{"Azul",     "Verde",    "Roxo",    "Laranja", "Rosa",
                                                              "Turquesa", "Vermelho", "Amarelo", "Grafite", "Lavanda"};

// ---- labels ----

// The local date of an instant in the zone.
Date local_day(domain::time::Instant at, const domain::time::Zone& zone);

// "YYYY-MM-DD".
std::string date_text(Date date);

// "quinta-feira, 5 de março".
std::string day_label(Date date);

// The heading of a day relative to today: "Hoje", "Ontem", the day label for later days and the
// last week, else the month with a capital (and " de {year}" when it is not this year's).
std::string day_group(Date date, Date today);

// The local time of the instant as "HH:MM".
std::string clock_time(domain::time::Instant at, const domain::time::Zone& zone);

// What a screen reader hears for an item: "{title}, {when}, {calendar}" and ", com nota" when
// it has a meeting; plain text.
std::string event_label(const calendars::Shown& item, const domain::time::Zone& zone);

// The heading of the agenda bar for the view and date; plain text.
std::string period_title(View view, Date date);

// ---- which days an item is on ----

// Whether the item is on that local day: from the date of its start to the date of its end
// (one second before the end, for an item that has a length).
bool covers_day(const calendars::Shown& item, Date day, const domain::time::Zone& zone);

// All-day, or 24 hours or more in whole seconds: shown in the all-day strip, not as a block.
bool spans_days(const calendars::Shown& item);

// ---- shared mark-up ----

// Where a page of the agenda is: view, date and the selected item.
struct AgendaPlace {
  View view = View::Week;
  Date date;
  std::optional<std::string> selected;
};

// The link of an item in the month grid ("mchip") or the all-day strip ("allday").
html::Html event_chip(const AgendaPlace& context, const calendars::Shown& item, const domain::time::Zone& zone,
                      std::string_view base_class);

// "Entrar no {service}" for an item whose join link names a known meeting service, else empty.
html::Html join_button(const calendars::Shown& item, std::string_view extra_class);

// "Abrir nota" for an item with a meeting; nothing for an all-day item; otherwise the form that
// prepares a note from the event, its button labelled with the title when `labelled`.
html::Html prepare_or_open(const core::Session& session, const calendars::Shown& item, const domain::time::Zone& zone,
                           std::string_view extra_class, bool labelled);

}  // namespace calendar_ui
