/*
 * Gathers what is known of the people a user meets: the directory, one person's page, their coming
 * events, and the shared past of a meeting's attendees. The same person can stand behind several
 * attendee rows, so page and history first map rows to canonical keys through the aliases built
 * from all the owner's rows, then query by the attendee and meeting ids of the matching rows.
 * Coming events are matched against calendar entries instead, by email or name.
 */
#include "workspace/people.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "domain/text.hpp"

using base::Result;
using core::Session;
using core::Store;

namespace people {

namespace {

using OpenCounts = std::map<std::string, std::int64_t, std::less<>>;

// The rows and the directory built from them, read once for callers that need both.
struct Directory {
  std::vector<Row> rows;
  std::vector<Person> persons;
};

// Open items are counted per attendee id, not per person, and handed to the directory together
// with the rows. The inner block ends the first connection's use before rows() takes its own from
// the store, so the two are not held at once.
Result<Directory> load(Store store, const Session& session) {
  OpenCounts open;
  {
    auto conn = store.conn();
    auto counted = TRY(conn->query(
        "SELECT ai.assignee_attendee_id, count(*) FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id\n"
        "         WHERE ai.owner_id = ?1 AND ai.done_at IS NULL AND ai.assignee_attendee_id IS NOT NULL "
        "AND m.status <> 'deleting'\n"
        "         GROUP BY ai.assignee_attendee_id",
        {session.id}));
    for (const db::Row& r : counted) open.emplace(r.text(0), r.i64(1));
  }
  Directory out;
  out.rows = TRY(rows(store, session.id));
  out.persons = domain::people::directory(out.rows, open, session.email);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// True when one of the event's attendees is the person (see upcoming_among).
bool includes(const providers::calendar::CalendarEvent& event, const Person& person) {
  namespace text = domain::text;
  for (const providers::calendar::EventAttendee& a : event.attendees) {
    // A person with an email is matched by email alone. One without is matched by name, and only
    // against attendees that have no email either, so a namesake with an address is not taken for
    // them.
    if (person.email) {
      if (a.email && equal_ignoring_ascii_case(text::trim(*a.email), text::trim(*person.email))) return true;
    } else if (!a.email && text::lower(text::trim(a.name)) == text::lower(text::trim(person.name))) {
      return true;
    }
  }
  return false;
}

// Undated last; otherwise the earlier "YYYY-MM-DD" first.
bool due_before(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return a.has_value();
  // Two undated values compare as equal (false both ways), which the sort needs for a consistent
  // order.
  return a && *a < *b;
}

}  // namespace

// Gives one row per attendee entry, so a meeting with three attendees gives three rows. The date
// falls back to the creation time when no start is set. The query asks for no order, so callers
// that need one must sort.
Result<std::vector<Row>> rows(Store store, std::string_view owner_id) {
  auto conn = store.conn();
  auto found =
      TRY(conn->query("SELECT a.id, a.name, a.email, m.id, coalesce(m.starts_at, m.created_at)\n"
                      "         FROM attendees a JOIN meetings m ON m.id = a.meeting_id\n"
                      "         WHERE a.owner_id = ?1 AND m.owner_id = ?1 AND m.status <> 'deleting'",
                      {owner_id}));
  std::vector<Row> out;
  out.reserve(found.size());
  for (const db::Row& r : found) out.push_back(Row{r.text(0), r.text(1), r.opt_text(2), r.text(3), r.text(4)});
  return out;
}

Result<std::vector<Person>> list(Store store, const Session& session) {
  auto dir = TRY(load(store, session));
  return std::move(dir.persons);
}

Result<Page> page(Store store, const Session& session, std::string_view key) {
  auto dir = TRY(load(store, session));
  auto found = std::ranges::find(dir.persons, key, &Person::key);
  if (found == dir.persons.end()) return std::unexpected(base::AppError::not_found());

  Page out;
  // Only the person is moved out; the rows stay intact, and the pointers collected below point
  // into them.
  out.person = std::move(*found);
  const Aliases merged = aliases(dir.rows);
  std::vector<const Row*> own;  // the person's rows: (attendee id, meeting id) in row order
  for (const Row& r : dir.rows)
    if (canonical_key(merged, r) == key) own.push_back(&r);

  auto conn = store.conn();
  std::set<std::string, std::less<>> seen;
  for (const Row* r : own) {
    // Two rows of one meeting can merge into the same person; the meeting is still listed once.
    if (!seen.insert(r->meeting_id).second) continue;
    // A meeting whose head row cannot be read is left out rather than failing the page.
    auto head = conn->query_opt(
        "SELECT id, title, coalesce(starts_at, created_at), status FROM meetings WHERE id = ?1 AND owner_id = ?2 "
        "AND status <> 'deleting'",
        {r->meeting_id, session.id});
    if (!head || !*head) continue;
    const db::Row& h = **head;
    out.meetings.push_back(PersonMeeting{h.text(0), h.text(1), h.text(3), h.opt_text(2)});
  }
  // Newest first, undated last. Dates are compared as text, so "2024-05-02" comes before
  // "2024-05-01".
  std::ranges::stable_sort(out.meetings, [](const PersonMeeting& a, const PersonMeeting& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    return a.date && *a.date > *b.date;
  });

  // Goes through every row, repeated meetings included, because an item is assigned to an attendee
  // id and not to a person. Within one row's items the dated come first, as `due_date IS NULL` is
  // 0 for them. Unlike an unreadable meeting head, a failed query here fails the page.
  for (const Row* r : own) {
    auto items = TRY(conn->query(
        "SELECT ai.body, m.id, m.title, ai.due_date FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id\n"
        "         WHERE ai.owner_id = ?1 AND ai.assignee_attendee_id = ?2 AND ai.done_at IS NULL "
        "AND m.status <> 'deleting' ORDER BY ai.due_date IS NULL, ai.due_date",
        {session.id, r->attendee_id}));
    for (const db::Row& i : items) out.open_items.push_back(OpenItem{i.text(0), i.text(1), i.text(2), i.opt_text(3)});
  }

  // The meetings are already sorted, so decisions are taken from the newest first and the cap
  // drops the oldest meetings' ones.
  for (const PersonMeeting& m : out.meetings) {
    if (out.decisions.size() >= kPageDecisions) break;
    if (m.status != "review" && m.status != "published") continue;
    auto archived = TRY(conn->query_one("SELECT archived_at IS NOT NULL FROM meetings WHERE id = ?1 AND owner_id = ?2",
                                        {m.id, session.id}));
    // An archived meeting stays in the list of meetings but adds no decisions.
    if (archived.i64(0) != 0) continue;
    auto decided = TRY(conn->query(
        "SELECT body FROM note_sections WHERE meeting_id = ?1 AND owner_id = ?2 AND kind = 'decision' ORDER BY position",
        {m.id, session.id}));
    for (const db::Row& d : decided) out.decisions.push_back(PersonDecision{d.text(0), m.id, m.title});
  }
  // The cap is tested only between meetings, so the last one may overshoot it: with a cap of 10, 9
  // held and 4 more make 13, cut here to 10.
  if (out.decisions.size() > kPageDecisions) out.decisions.resize(kPageDecisions);
  return out;
}

std::vector<calendars::Shown> upcoming_among(std::vector<calendars::Shown> items, const Person& person,
                                             domain::time::Instant now) {
  std::vector<calendars::Shown> out;
  for (calendars::Shown& item : items) {
    // An event under way still counts, since its end is what is compared; one ending exactly now
    // does not.
    if (item.event.ends_at <= now || item.event.all_day || !includes(item.event, person)) continue;
    out.push_back(std::move(item));
  }
  std::ranges::stable_sort(
      out, [](const calendars::Shown& a, const calendars::Shown& b) { return a.event.starts_at < b.event.starts_at; });
  // Cut only after sorting, so the soonest events are the ones kept.
  if (out.size() > kUpcomingItems) out.resize(kUpcomingItems);
  return out;
}

std::vector<calendars::Shown> upcoming(calendars::Calendars cals, const Session& session, const Person& person) {
  const domain::time::Instant now = cals.now();
  const auto zone = domain::time::zone_or_utc(session.timezone);
  // The day is taken in the user's time zone: at 23:30 UTC, a user two hours ahead is already on
  // the next date.
  const calendars::Date today(cctz::convert(std::chrono::floor<std::chrono::seconds>(now), zone.tz()));
  auto agenda = calendars::agenda(cals, session, today, today + kUpcomingDays);
  // A failed agenda gives an empty list rather than an error.
  if (!agenda) return {};
  return upcoming_among(std::move(agenda->shown), person, now);
}

Result<History> history(Store store, const Session& session, std::string_view meeting_id) {
  const std::vector<Row> all = TRY(rows(store, session.id));
  const Aliases merged = aliases(all);
  // The user's own key is left out below; otherwise the user's own attendance would make unrelated
  // meetings count as shared.
  const std::string own_key = person_key("", session.email);

  std::set<std::string, std::less<>> keys;
  for (const Row& r : all)
    if (r.meeting_id == meeting_id)
      if (std::string k = canonical_key(merged, r); k != own_key) keys.insert(std::move(k));
  History out;
  // A meeting with no rows, or with the user as its only attendee, gives an empty history and no
  // error.
  if (keys.empty()) return out;

  std::vector<const Row*> others;
  for (const Row& r : all)
    if (r.meeting_id != meeting_id && keys.contains(canonical_key(merged, r))) others.push_back(&r);

  auto conn = store.conn();
  // Sorted as a copy, so `others` keeps its order for the items below.
  std::vector<const Row*> newest = others;
  std::ranges::stable_sort(newest, [](const Row* a, const Row* b) { return a->meeting_date > b->meeting_date; });
  std::set<std::string, std::less<>> seen;
  for (const Row* r : newest) {
    // Counts the meetings actually listed; skipped ones use up none of the limit.
    if (out.meetings.size() >= kHistoryMeetings) break;
    if (!seen.insert(r->meeting_id).second) continue;
    // A meeting that is not listed (or cannot be read) is skipped.
    auto title = conn->query_opt(
        "SELECT title FROM meetings WHERE id = ?1 AND owner_id = ?2 AND status IN ('review', 'published') "
        "AND archived_at IS NULL",
        {r->meeting_id, session.id});
    if (!title || !*title) continue;
    out.meetings.push_back(History::Past{r->meeting_id, (*title)->text(0), r->meeting_date});
  }

  // Covers all the shared rows, not just the meetings listed above, so an open item from a meeting
  // beyond that limit can still appear.
  for (const Row* r : others) {
    auto items = TRY(conn->query(
        "SELECT ai.body, ai.due_date, m.id, m.title FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id\n"
        "         WHERE ai.owner_id = ?1 AND ai.assignee_attendee_id = ?2 AND ai.done_at IS NULL "
        "AND m.status <> 'deleting' AND m.archived_at IS NULL",
        {session.id, r->attendee_id}));
    for (const db::Row& i : items)
      out.open_items.push_back(History::Open{i.text(0), r->name, i.opt_text(1), i.text(2), i.text(3)});
  }
  // Items arrive grouped by attendee row, so they are ordered across rows here. The cut that
  // follows then drops undated items first, then those due latest.
  std::ranges::stable_sort(out.open_items, [](const History::Open& a, const History::Open& b) {
    return due_before(a.due_date, b.due_date);
  });
  if (out.open_items.size() > kHistoryItems) out.open_items.resize(kHistoryItems);
  return out;
}

}  // namespace people
