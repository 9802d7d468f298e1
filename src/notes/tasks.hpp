// The task list: the open action items of all of a person's meetings, grouped by due date against
// today in the person's zone; the items completed in the last seven days; completing, reopening
// and snoozing an item; and the task feeds (the iCalendar text and the rows of the sheet).
#pragma once

#include <cctz/civil_time.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/store.hpp"
#include "domain/tasks.hpp"
#include "domain/time.hpp"

namespace tasks {

using DueGroup = domain::tasks::DueGroup;

// One action item as the task views use it.
struct Task {
  std::string id;
  std::string body;
  std::optional<cctz::civil_day> due;   // none when the stored text is missing or not a real date
  std::optional<std::string> assignee;  // the assigned attendee's name
  std::string meeting_id;
  std::string meeting_title;
  bool published = false;  // the meeting's status is "published"

  // The assignee, or "Sem responsável"; what the page groups and filters by.
  std::string assignee_label() const;
};

// An open task with the group computed for it when the list was built.
struct Entry {
  DueGroup group;
  Task task;
};

// The label of tasks without an assignee.
inline constexpr std::string_view kUnassigned = "Sem responsável";

// Every open item of the session's owner on a meeting neither being deleted nor archived: dated
// first by due date (text order), then newest meeting (start, else creation), then position.
// Groups are computed against today in the session's zone at `now`. One query; takes the
// connection lock itself.
base::Result<std::vector<Entry>> open(core::Store store, const core::Session& session, domain::time::Instant now);

// At most 20 items completed at or after `now` minus seven days (to the millisecond), newest
// completion first, then position; meetings being deleted or archived left out. One query.
base::Result<std::vector<Task>> recently_done(core::Store store, const core::Session& session,
                                              domain::time::Instant now);

// Completes (`done`) or reopens the owner's item through review::toggle_action_done; completing a
// done item keeps its first completion instant. NotFound for an unknown or foreign item, or one
// whose meeting is being deleted (archived meetings are allowed).
base::Result<void> set_done(core::Store store, const core::Session& session, std::string_view item_id, bool done);

// What a snooze left: the item's due date, and whether it moved (a stale "amanha" on an item
// already due tomorrow or later leaves the date as it was).
struct Snoozed {
  cctz::civil_day due;
  bool moved = true;
};

// Moves the due date of the owner's open item ("amanha" or "semana", domain::tasks::snooze_date)
// and returns the new date. NotFound first for an unknown, foreign, done or deleting item
// (whatever the choice), then Invalid for another choice. The update repeats the lookup's
// conditions: an item completed or deleted meanwhile is NotFound and keeps its date.
base::Result<Snoozed> snooze(core::Store store, const core::Session& session, std::string_view item_id,
                             std::string_view choice, domain::time::Instant now);

// The date as "YYYY-MM-DD".
std::string date_text(cctz::civil_day day);

// ---- feeds ----

// The text escaped for an iCalendar TEXT value: backslash, ";" and "," behind a backslash, line
// feed as "\n", every other control character (U+0000..U+001F, U+007F..U+009F) as a space.
std::string ical_escape(std::string_view text);

// One content line folded at 75 octets (never inside a UTF-8 character; each continuation begins
// with one space, which counts) and ended by CR LF.
std::string ical_fold(std::string_view line);

// The calendar of the dated tasks, in list order, as all-day transparent events stamped with
// `generated` (UTC); undated tasks are left out. Lines end with CR LF.
std::string calendar(std::span<const Entry> entries, domain::time::Instant generated);

// The rows of the task sheet: the header "Tarefa", "Responsável", "Prazo", "Situação", "Reunião",
// "Nota", then one row per entry in list order (for exports::csv).
std::vector<std::vector<std::string>> sheet(std::span<const Entry> entries);

}  // namespace tasks
