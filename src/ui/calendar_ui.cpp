#include "ui/calendar_ui.hpp"

#include <fmt/format.h>

#include "auth.hpp"
#include "calendars.hpp"
#include "domain/ical.hpp"
#include "ui/frame.hpp"

namespace calendar_ui {

using html::Html;

namespace {

constexpr std::string_view kMonths[] = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                                        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};

}  // namespace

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

std::string_view month_name(int month) { return kMonths[(month - 1) % 12]; }

cctz::civil_day local_day(domain::time::Instant at, const domain::time::Zone& zone) {
  return cctz::civil_day(cctz::convert(at, zone.tz()));
}

std::string day_label(cctz::civil_day date) {
  return fmt::format("{}, {} de {}", weekday_name(cctz::get_weekday(date)), date.day(), month_name(date.month()));
}

std::string day_group(cctz::civil_day date, cctz::civil_day today) {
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

Html join_button(const calendars::Shown& item, std::string_view extra_class) {
  if (!item.event.meeting_link) return {};
  auto service = domain::ical::meeting_host(*item.event.meeting_link);
  if (!service) return {};
  return html::format(R"(<a class="btn join {}" href="{}" target="_blank" rel="noopener noreferrer">Entrar no {}</a>)",
                      extra_class, *item.event.meeting_link, *service);
}

Html prepare_or_open(const Session& session, const calendars::Shown& item, const domain::time::Zone& zone,
                     std::string_view extra_class, bool labelled) {
  if (item.meeting_id)
    return html::format(R"(<a class="btn {}" href="/meetings/{}">Abrir nota</a>)", extra_class, *item.meeting_id);
  if (item.event.all_day) return {};
  auto day = local_day(item.event.starts_at, zone);
  Html label = labelled ? html::format(R"( aria-label="Preparar notas: {}")", item.event.title) : Html();
  return html::format(
      R"(<form method="post" action="/calendar/import" class="inline">{}<input type="hidden" name="event_id" value="{}">)"
      R"(<input type="hidden" name="date" value="{}">)"
      R"(<button class="btn primary {}" type="submit"{}>Preparar notas</button></form>)",
      ui::csrf_field(session.csrf), item.key, fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day()),
      extra_class, label);
}

}  // namespace calendar_ui
