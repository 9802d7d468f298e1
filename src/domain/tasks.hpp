// Where an open task stands against today, and where a snooze moves its due date. Dates are
// civil days of the person's zone; the current instant always comes from the caller.
#pragma once

#include <cctz/civil_time.h>

#include <array>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "domain/time.hpp"

namespace domain::tasks {

// The due groups in the order the task page shows them.
enum class DueGroup { Overdue, Today, NextSevenDays, Later, Undated };

inline constexpr std::array<DueGroup, 5> ALL_GROUPS = {DueGroup::Overdue, DueGroup::Today, DueGroup::NextSevenDays,
                                                       DueGroup::Later, DueGroup::Undated};

// "Atrasadas", "Hoje", "Próximos 7 dias", "Depois", "Sem prazo".
std::string_view label(DueGroup group);

// The local date of the instant in the zone named by the session's zone text (trimmed; UTC when
// it names no zone).
cctz::civil_day today(std::string_view zone_name, time::Instant now);

// Undated without a due date; otherwise before today, today, up to today + 7 days, or later.
DueGroup due_group(std::optional<cctz::civil_day> due, cctz::civil_day today);

// Whether "amanha" moves the task's date later: only for a task without a due date or due today
// or before (the group is computed in the person's zone). On a later date it would bring the date
// forward, so the task page does not offer it there.
bool tomorrow_postpones(DueGroup group);

// The snooze choices, compared exactly.
inline constexpr std::string_view kTomorrow = "amanha";
inline constexpr std::string_view kNextWeek = "semana";

// The new due date of a snooze: "amanha" is the later of today + 1 and the current due date (a
// page drawn before another postponement must not bring the date forward); "semana" is 7 days
// after the later of today and the current due date. Any other choice is Invalid
// "Escolha amanhã ou daqui a uma semana.".
base::Result<cctz::civil_day> snooze_date(std::string_view choice, cctz::civil_day today,
                                          std::optional<cctz::civil_day> current_due);

}  // namespace domain::tasks
