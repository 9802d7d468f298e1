// The language model's summary draft as plain data, and its acceptance: what of the model's reply
// may be stored as generated notes. Pure: nothing here reads a database, a clock or the network.
#pragma once

#include <cctz/civil_time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace domain::summary {

// One opened transcript segment as the summary request sees it.
struct SegmentRef {
  std::string id;
  std::string speaker;  // the name the owner gave, else the provider's label
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The model's reply, member by member; absent members are empty.
struct DraftSection {
  std::string heading;
  std::string body;
  std::vector<std::string> segment_ids;
};

struct DraftItem {
  std::string text;
  std::vector<std::string> segment_ids;
};

struct DraftAction {
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due_date;
  std::vector<std::string> segment_ids;
};

struct Draft {
  std::vector<DraftSection> sections;
  std::vector<DraftItem> decisions;
  std::vector<DraftAction> action_items;
};

// The resolved citations of one accepted item.
struct Sources {
  std::vector<std::string> segment_ids;  // existing segments, first citation order, each once, at most 50
  std::optional<std::int64_t> start_ms;  // smallest start of those segments
  std::optional<std::int64_t> end_ms;    // largest end of those segments
};

// A summary section, or a decision (empty heading, its text as the body).
struct AcceptedSection {
  std::string heading;  // at most 120 characters
  std::string body;     // 1 to 8000 characters
  Sources sources;
};

struct AcceptedAction {
  std::string body;  // one line, 1 to 500 characters
  Sources sources;   // never empty
  std::optional<std::string> assignee_attendee_id;
  std::optional<cctz::civil_day> due_date;
};

struct Accepted {
  std::vector<AcceptedSection> sections;   // at most 12
  std::vector<AcceptedSection> decisions;  // at most 20
  std::vector<AcceptedAction> actions;     // at most 30
};

// (attendee id, name) of a meeting's attendees, in name order.
using Attendees = std::span<const std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxSections = 12;
inline constexpr std::size_t kMaxDecisions = 20;
inline constexpr std::size_t kMaxActions = 30;
inline constexpr std::size_t kMaxSources = 50;

// What of the draft may be stored: texts cleaned and cut to their limits, citations resolved
// against `transcript` (unknown and repeated ids dropped), decisions and actions without a valid
// citation dropped, assignees matched to attendees, due dates read as dates. Never fails.
Accepted accept(Draft draft, std::span<const SegmentRef> transcript, Attendees attendees);

// The id of the attendee the assignee text means: the first whose whole name matches (case
// ignored), else the only one whose first word matches; nothing otherwise.
std::optional<std::string> match_attendee(std::string_view assignee, Attendees attendees);

// The calendar date of a text of the form year-month-day ("2025-3-7"): a year of one to four
// digits, a month and a day of one or two, joined by "-", naming a real date; nothing otherwise.
// The text is taken as it is (trim it first where blanks are allowed).
std::optional<cctz::civil_day> parse_date(std::string_view text);

// The date as "YYYY-MM-DD" (four-digit year, two-digit month and day).
std::string date_text(cctz::civil_day day);

}  // namespace domain::summary
