/*
 * Places a due date relative to a given civil day and moves it on a snooze. The day that today
 * returns is what due_group and snooze_date expect to compare with.
 */
#include "domain/tasks.hpp"

#include <algorithm>

namespace domain::tasks {

std::string_view label(DueGroup group) {
  switch (group) {
    case DueGroup::Overdue: return "Atrasadas";
    case DueGroup::Today: return "Hoje";
    case DueGroup::NextSevenDays: return "Próximos 7 dias";
    case DueGroup::Later: return "Depois";
    case DueGroup::Undated: break;
  }
  return "Sem prazo";
}

cctz::civil_day today(std::string_view zone_name, time::Instant now) {
  const time::Zone zone = time::zone_or_utc(zone_name);
  return cctz::civil_day(cctz::convert(now, zone.tz()));
}

DueGroup due_group(std::optional<cctz::civil_day> due, cctz::civil_day today) {
  if (!due) return DueGroup::Undated;
  if (*due < today) return DueGroup::Overdue;
  if (*due == today) return DueGroup::Today;
  // With today on 10 March, 11 to 17 March fall in the next seven days and 18 March is later.
  return *due <= today + 7 ? DueGroup::NextSevenDays : DueGroup::Later;
}

bool tomorrow_postpones(DueGroup group) {
  return group == DueGroup::Overdue || group == DueGroup::Today || group == DueGroup::Undated;
}

base::Result<cctz::civil_day> snooze_date(std::string_view choice, cctz::civil_day today,
                                          std::optional<cctz::civil_day> current_due) {
  // A due date further ahead wins: due on the 20th, today the 10th, stays the 20th.
  if (choice == kTomorrow) return std::max(today + 1, current_due.value_or(today));
  // An overdue date counts from today.
  if (choice == kNextWeek) return std::max(today, current_due.value_or(today)) + 7;
  return std::unexpected(base::AppError::invalid("Escolha amanhã ou daqui a uma semana."));
}

}  // namespace domain::tasks
