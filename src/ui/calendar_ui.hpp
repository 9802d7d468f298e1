// The agenda's shared vocabulary: date labels, clock times and the small pieces of mark-up that
// the agenda, home and person pages share.
#pragma once

#include <string>
#include <string_view>

#include <cctz/civil_time.h>

#include "domain/time.hpp"
#include "html.hpp"
#include "ui/records.hpp"

namespace calendar_ui {

// "quinta-feira", Monday first as the weekday names go.
std::string_view weekday_name(cctz::weekday w);

// "março": the month (1..12) in lower case.
std::string_view month_name(int month);

// The local date of an instant in the zone.
cctz::civil_day local_day(domain::time::Instant at, const domain::time::Zone& zone);

// "quinta-feira, 5 de março".
std::string day_label(cctz::civil_day date);

// The heading of a day relative to today: "Hoje", "Ontem", the day label for later days and the
// last week, else the month with a capital (and " de {year}" when it is not this year's).
std::string day_group(cctz::civil_day date, cctz::civil_day today);

// The local time of the instant as "HH:MM".
std::string clock_time(domain::time::Instant at, const domain::time::Zone& zone);

// "Entrar no {service}" for an item whose join link names a known meeting service, else empty.
html::Html join_button(const calendars::Shown& item, std::string_view extra_class);

// "Abrir nota" for an item with a meeting; nothing for an all-day item; otherwise the form that
// prepares a note from the event, its button labelled with the title when `labelled`.
html::Html prepare_or_open(const Session& session, const calendars::Shown& item, const domain::time::Zone& zone,
                           std::string_view extra_class, bool labelled);

}  // namespace calendar_ui
