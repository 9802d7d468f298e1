// The people of a user's meetings, derived on every request from the attendee rows (no table of
// their own): the directory, one person's page data, the calendar events with them, and the
// history panel of a meeting. Everything is read-only and limited to the session's owner.
// The rules (keys, aliases, companies, the filter) are in domain/people.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "core/store.hpp"
#include "domain/people.hpp"
#include "domain/time.hpp"

namespace people {

using Person = domain::people::Person;

// One meeting of the person page.
struct PersonMeeting {
  std::string id;
  std::string title;
  std::string status;               // the stored status word
  std::optional<std::string> date;  // starts_at, else created_at
};

}  // namespace people

namespace people {

using domain::people::Aliases;
using domain::people::aliases;
using domain::people::by_company;
using domain::people::canonical_key;
using domain::people::company_of;
using domain::people::CompanyGroup;
using domain::people::kFilterChars;
using domain::people::kNoCompany;
using domain::people::matches;
using domain::people::person_key;
using domain::people::Row;

// Upcoming events: the window after today, and how many are kept.
inline constexpr int kUpcomingDays = 30;
inline constexpr std::size_t kUpcomingItems = 10;

// History panel limits.
inline constexpr std::size_t kHistoryMeetings = 3;
inline constexpr std::size_t kHistoryItems = 10;

// Decisions shown on a person page.
inline constexpr std::size_t kPageDecisions = 10;

// An open action item assigned to the person.
struct OpenItem {
  std::string body;
  std::string meeting_id;
  std::string meeting_title;
  std::optional<std::string> due_date;  // "YYYY-MM-DD" as stored
};

// A decision of a reviewed or published, unarchived meeting the person attended.
struct PersonDecision {
  std::string body;
  std::string meeting_id;
  std::string meeting_title;
};

// The data of one person's page.
struct Page {
  Person person;
  std::vector<PersonMeeting> meetings;    // newest first, undated last
  std::vector<OpenItem> open_items;       // per attendee row, by due date (undated last) within it
  std::vector<PersonDecision> decisions;  // at most kPageDecisions, newest meeting first
};

// Earlier meetings with the people of a meeting and what is still open with them.
struct History {
  struct Past {
    std::string id;
    std::string title;
    std::string date;  // starts_at, else created_at, as stored
  };
  struct Open {
    std::string body;
    std::string assignee;  // the name on the assignee's attendee row
    std::optional<std::string> due_date;
    std::string meeting_id;
    std::string meeting_title;
  };
  std::vector<Past> meetings;    // at most kHistoryMeetings, newest first
  std::vector<Open> open_items;  // at most kHistoryItems, earliest due date first, undated last
};

// Every attendee row of the owner's meetings that are not being deleted, in database order.
// Takes the connection lock.
base::Result<std::vector<Row>> rows(core::Store store, std::string_view owner_id);

// Everybody the session's owner met except the owner, in directory order
// (domain::people::directory). Takes the connection lock twice.
base::Result<std::vector<Person>> list(core::Store store, const core::Session& session);

// The page data of the listed person whose key equals `key` byte for byte; NotFound for any other
// key (unknown, empty, or the owner's own). Takes the connection lock.
base::Result<Page> page(core::Store store, const core::Session& session, std::string_view key);

// The agenda items among `items` that include the person: timed, ending after `now`, with an
// attendee of the person's e-mail (ASCII case ignored) or, for a person without e-mail, an
// attendee without e-mail of the same trimmed, lower-cased name; by start, at most
// kUpcomingItems.
std::vector<calendars::Shown> upcoming_among(std::vector<calendars::Shown> items, const Person& person,
                                             domain::time::Instant now);

// The owner's agenda items of today to today + kUpcomingDays (in the session's zone) that
// include the person (upcoming_among). Never fails: an agenda failure gives no items. Holds no
// lock of its own; the agenda may wait on the network.
std::vector<calendars::Shown> upcoming(calendars::Calendars cals, const core::Session& session, const Person& person);

// The history of the meeting: other reviewed or published, unarchived meetings of the owner with
// the same people, and the open items assigned to those people in other meetings that are
// neither archived nor being deleted. Empty when the meeting has nobody but the owner.
// Takes the connection lock.
base::Result<History> history(core::Store store, const core::Session& session, std::string_view meeting_id);

}  // namespace people
